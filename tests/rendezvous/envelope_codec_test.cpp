// The wire rules of the rendezvous envelope, from hand-made bytes: what decodes, what fails the
// whole envelope, and the exact bytes the encoder writes.

#include <gtest/gtest.h>

#include <random>

#include "src/rendezvous/envelope.h"
#include "src/rendezvous/message_table.h"
#include "tests/rendezvous/hex.h"

namespace libkorvel::rendezvous {
namespace {

using korvel::testing::hex_bytes;
using korvel::testing::hex_text;

// Hex strings stand for wire bytes: decode_ok turns one into an envelope, encode_hex turns an
// envelope back into hex, and the tests compare either side with hand-made vectors. Going through
// both shows what the codec keeps, reorders or drops. On failure decode_ok records the error and
// returns an envelope with no member, while encode_hex returns text that no vector matches. The
// last test replaces the vectors with generated envelopes, filled from the message tables, and
// checks that their bytes survive a decode and a second encode.
RendezvousEnvelope decode_ok(std::string_view hex) {
    auto bytes = hex_bytes(hex);
    auto result = merge_rendezvous_message(bytes);
    EXPECT_TRUE(result.ok()) << hex;
    return result.ok() ? std::move(result).value() : RendezvousEnvelope{};
}

std::string encode_hex(const RendezvousEnvelope& envelope) {
    auto result = write_rendezvous_message(envelope);
    EXPECT_TRUE(result.ok());
    return result.ok() ? hex_text(result.value()) : "<error>";
}

RendezvousEnvelope with_member(EnvelopeMember member) {
    RendezvousEnvelope envelope;
    envelope.member = std::move(member);
    return envelope;
}

// Plain fields at their default are left out, so a request with serial 0 is just A2 01 00.
// Presence is a different matter: a set optional message, a chosen oneof alternative and an
// element of a repeated field are written even when empty or 0.
TEST(EnvelopeEncode, WritesTheKnownVectors) {
    struct Case {
        const char* name;
        RendezvousEnvelope envelope;
        const char* hex;
    };
    NatProbeReply reply_with_empty_update;
    // Present but empty, which must differ on the wire from absent: it adds 12 00.
    reply_with_empty_update.server_list_update.emplace();
    ServerListUpdate update;
    update.serial = 7;
    update.rendezvous_servers = {"a:21116", ""};
    NatProbeReply reply;
    // 51234 becomes the varint A2 90 03: 0x22 + (0x10 << 7) + (3 << 14) = 34 + 2048 + 49152.
    reply.port = 51234;
    reply.server_list_update = update;
    EnvelopeMember9 nine;
    nine.field_8.emplace();
    EnvelopeMember11 eleven_zero;
    // Index 1 of the variant is field 5 and index 2 is field 6, so the tag written is 5 << 3,
    // which is 28 in hex.
    eleven_zero.field_5_or_6.emplace<1>(0);
    EnvelopeMember19 nineteen_empty;
    nineteen_empty.field_4_or_5.emplace<2>();
    EnvelopeMember8 eight;
    eight.field_8 = true;
    eight.field_10 = SharedBytes(hex_bytes("01 02"));
    EnvelopeMember25 twenty_five;
    twenty_five.field_1 = {SharedBytes(), SharedBytes(hex_bytes("FF"))};
    NatProbeRequest negative;
    // Sign-extended to 64 bits before it is written, hence nine FF and a final 01; with the tag 08
    // that makes the length 0B.
    negative.serial = -1;

    const Case cases[] = {
        {"no member", RendezvousEnvelope{}, ""},
        {"request serial 3", with_member(NatProbeRequest{{}, 3}), "A2 01 02 08 03"},
        {"request serial 0", with_member(NatProbeRequest{}), "A2 01 00"},
        {"negative int32 takes ten bytes", with_member(negative),
         "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"present empty update", with_member(reply_with_empty_update), "AA 01 02 12 00"},
        {"reply with update, empty server kept", with_member(reply),
         "AA 01 13 08 A2 90 03 12 0D 08 07 12 07 61 3A 32 31 31 31 36 12 00"},
        {"present Int64Message of value 0", with_member(nine), "4A 02 42 00"},
        {"oneof holding 0 is written", with_member(eleven_zero), "5A 02 28 00"},
        {"oneof holding empty bytes is written", with_member(nineteen_empty), "9A 01 02 2A 00"},
        {"bool and bytes tags", with_member(eight), "42 06 40 01 52 02 01 02"},
        {"every repeated element, empty included", with_member(twenty_five),
         "CA 01 05 0A 00 0A 01 FF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode_hex(c.envelope), c.hex) << c.name;
}

TEST(EnvelopeDecode, ReadsTheNatReplyForms) {
    {
        auto envelope = decode_ok("AA 01 04 08 A2 90 03");
        const auto* reply = envelope.member_as<NatProbeReply>();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->port, 51234);
        EXPECT_FALSE(reply->server_list_update.has_value());
    }
    {
        auto envelope = decode_ok("AA 01 02 12 00");
        const auto* reply = envelope.member_as<NatProbeReply>();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->port, 0);
        ASSERT_TRUE(reply->server_list_update.has_value());
        EXPECT_EQ(reply->server_list_update->serial, 0);
        EXPECT_TRUE(reply->server_list_update->rendezvous_servers.empty());
    }
    {
        auto envelope = decode_ok("AA 01 00");
        const auto* reply = envelope.member_as<NatProbeReply>();
        // A member of length 0 is still a member; only its fields are unset.
        ASSERT_NE(reply, nullptr);
        EXPECT_FALSE(reply->server_list_update.has_value());
    }
    {
        // Servers in the order given, an empty one kept.
        auto envelope = decode_ok("AA 01 0C 12 0A 08 07 12 01 61 12 00 12 01 62");
        const auto& update = *envelope.member_as<NatProbeReply>()->server_list_update;
        EXPECT_EQ(update.serial, 7);
        EXPECT_EQ(update.rendezvous_servers, (std::vector<std::string>{"a", "", "b"}));
    }
    {
        auto envelope = decode_ok("");
        // Empty input is a valid envelope, with 0 standing for no member.
        EXPECT_EQ(envelope.member_field(), 0u);
        EXPECT_TRUE(envelope.unknown_fields.empty());
    }
}

// Failure is total: an envelope with one malformed or out-of-range field is refused even when a
// good member came before it, as in the last case. Unknown fields must be well framed too,
// although their values are not interpreted.
TEST(EnvelopeDecode, RefusesWholeEnvelopeOnAnyBrokenRule) {
    struct Case {
        const char* name;
        const char* hex;
    };
    // Integers are refused, not truncated: FF FF FF FF 0F is 4294967295, which cut to 32 bits
    // would pass as -1, and 80 80 80 80 08 is 2147483648, one above the maximum. The ten-byte case
    // is -2147483649, one below the minimum. A varint may have ten bytes, the tenth at most 1,
    // since nine bytes already hold 63 bits. ED A0 80 would be U+D800, a surrogate, which UTF-8
    // does not allow.
    const Case cases[] = {
        {"int32 in five bytes above the range", "AA 01 06 08 FF FF FF FF 0F"},
        {"int32 of 2^31", "AA 01 06 08 80 80 80 80 08"},
        {"int32 below the range, ten bytes", "AA 01 0B 08 FF FF FF FF F7 FF FF FF FF 01"},
        {"varint of eleven bytes", "AA 01 0C 08 80 80 80 80 80 80 80 80 80 80 00"},
        {"tenth varint byte above 1", "AA 01 0B 08 80 80 80 80 80 80 80 80 80 02"},
        {"unknown varint of eleven bytes", "18 80 80 80 80 80 80 80 80 80 80 00"},
        {"tag of six bytes", "80 80 80 80 80 00"},
        {"tag above 32 bits", "F8 FF FF FF 1F 00"},
        {"field number 0", "00 00"},
        {"wire type 6", "1E 00"},
        {"wire type 7", "1F 00"},
        {"end of group at the top", "1C"},
        {"end of group inside a member", "AA 01 01 1C"},
        {"group never closed", "1B 08 01"},
        {"member longer than the input", "AA 01 05 08 01"},
        {"unknown length-delimited past the end", "1A 04 00"},
        {"fixed64 cut short", "19 01 02 03"},
        {"fixed32 cut short", "1D 01 02"},
        {"tag cut short", "AA"},
        {"varint cut short", "18 80"},
        {"invalid UTF-8 in a member's string", "B2 01 03 0A 01 C0"},
        {"surrogate in a repeated string", "BA 01 05 12 03 ED A0 80"},
        {"bad int32 inside a nested update", "AA 01 08 12 06 08 FF FF FF FF 0F"},
        {"invalid UTF-8 in a nested server", "AA 01 05 12 03 12 01 FF"},
        {"bad member after a good one", "AA 01 02 08 01 B2 01 03 0A 01 FF"},
    };
    for (const Case& c : cases) {
        auto bytes = hex_bytes(c.hex);
        EXPECT_FALSE(merge_rendezvous_message(bytes).ok()) << c.name;
    }
}

TEST(EnvelopeDecode, NestingBeyondTheLimitFails) {
    // Groups inside one unknown field count as levels: 100 open, then 100 closed is the limit.
    auto nested = [](int levels) {
        // 0x1B is field 3 with wire type 3, start of group, and 0x1C the matching end with wire
        // type 4.
        std::vector<uint8_t> bytes(levels, 0x1B);
        bytes.insert(bytes.end(), levels, 0x1C);
        return bytes;
    };
    EXPECT_TRUE(merge_rendezvous_message(nested(100)).ok());
    EXPECT_FALSE(merge_rendezvous_message(nested(101)).ok());
    // Input of this depth has to be refused at the limit; a decoder that recursed as deep as the
    // input asks could run out of stack.
    EXPECT_FALSE(merge_rendezvous_message(nested(100000)).ok());
}

TEST(EnvelopeDecode, AcceptsAndKeepsWhatItDoesNotDefine) {
    struct Case {
        const char* name;
        const char* input;
        uint32_t member_field;
        const char* written;  // the bytes the decoded envelope encodes to
    };
    // A later occurrence replaces a singular field, a nested message or the whole member, without
    // merging. Groups are dropped: 1B opens group 3, 2B and 2C enclose group 5, and 3C, an end tag
    // for field 7, still closes group 3, so 18 02 is all that remains. Known fields are written in
    // ascending number with the chosen oneof after them, and unknown fields follow, sorted by
    // number, so 18 02 moves ahead of 48 01 and 48 03.
    const Case cases[] = {
        {"field 3 varint", "18 05", 0, "18 05"},
        {"field 27 length-delimited", "DA 01 01 41", 0, "DA 01 01 41"},
        {"field 6 as varint is no member", "30 01", 0, "30 01"},
        {"fixed32 and fixed64", "1D 01 02 03 04 21 01 02 03 04 05 06 07 08", 0,
         "1D 01 02 03 04 21 01 02 03 04 05 06 07 08"},
        {"group skipped with content and a mismatched end", "1B 08 01 2B 0A 00 2C 3C 18 02", 0,
         "18 02"},
        {"member 8 then member 21: the reply stays", "42 02 10 01 AA 01 02 08 05", 21,
         "AA 01 02 08 05"},
        {"member given twice: the second replaces it whole", "AA 01 06 08 05 12 02 08 01 AA 01 00",
         21, "AA 01 00"},
        {"nested update given twice: the later one whole", "AA 01 08 12 02 08 01 12 02 12 00", 21,
         "AA 01 04 12 02 12 00"},
        {"repeated field appends", "BA 01 06 12 01 61 12 01 62", 23, "BA 01 06 12 01 61 12 01 62"},
        {"singular field given twice keeps the later", "A2 01 04 08 01 08 02", 20,
         "A2 01 02 08 02"},
        {"member 7 keeps its field 1 as unknown", "3A 02 08 01", 7, "3A 02 08 01"},
        {"oneof: the later field replaces", "5A 04 28 05 30 01", 11, "5A 02 30 01"},
        {"member 19 field 8 is unknown", "9A 01 02 42 00", 19, "9A 01 02 42 00"},
        {"known number with another wire type is unknown", "AA 01 02 0A 00", 21, "AA 01 02 0A 00"},
        {"Int64Message value of 2^63", "4A 0D 42 0B 08 80 80 80 80 80 80 80 80 80 01", 9,
         "4A 0D 42 0B 08 80 80 80 80 80 80 80 80 80 01"},
        {"ten-byte -1 in an int32", "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01", 20,
         "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"fields written in ascending order", "32 04 10 02 0A 00", 6, "32 02 10 02"},
        {"oneof after the other fields", "5A 04 30 01 50 08", 11, "5A 04 50 08 30 01"},
        {"unknown fields grouped by number, arrival order inside",
         "48 01 18 02 48 03 1D 04 00 00 00", 0, "18 02 1D 04 00 00 00 48 01 48 03"},
        {"member's unknown fields after its own", "AA 01 04 20 09 08 04", 21,
         "AA 01 04 08 04 20 09"},
        {"envelope's unknown fields after the member", "18 01 AA 01 02 08 04", 21,
         "AA 01 02 08 04 18 01"},
    };
    for (const Case& c : cases) {
        auto envelope = decode_ok(c.input);
        EXPECT_EQ(envelope.member_field(), c.member_field) << c.name;
        EXPECT_EQ(encode_hex(envelope), c.written) << c.name;
    }
}

TEST(EnvelopeDecode, DecodedFieldValues) {
    auto minus_one = decode_ok("A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01");
    EXPECT_EQ(minus_one.member_as<NatProbeRequest>()->serial, -1);

    auto seven = decode_ok("3A 04 08 01 10 05");
    EXPECT_TRUE(seven.member_as<EnvelopeMember7>()->field_2) << "any varint but 0 is true";
    // Field 1 is not defined for member 7, so it is kept among the member's own unknown fields and
    // not the envelope's.
    ASSERT_EQ(seven.member_as<EnvelopeMember7>()->unknown_fields.fields().size(), 1u);
    EXPECT_EQ(seven.member_as<EnvelopeMember7>()->unknown_fields.fields()[0].number, 1u);

    auto eleven = decode_ok("5A 04 28 05 30 01");
    const auto& oneof = eleven.member_as<EnvelopeMember11>()->field_5_or_6;
    // Field 5 came first with value 5 and field 6 second, so only field 6 is held.
    ASSERT_EQ(oneof.index(), 2u);
    EXPECT_TRUE(std::get<2>(oneof));

    auto big = decode_ok("4A 0D 42 0B 08 80 80 80 80 80 80 80 80 80 01");
    // 2^63 does not fit a signed 64-bit integer as a positive number, so the stored bits are
    // compared as unsigned.
    EXPECT_EQ(static_cast<uint64_t>(big.member_as<EnvelopeMember9>()->field_8->value),
              uint64_t{1} << 63);
}

// Fills every field of a message from its table with random values, nested messages included.
void fill_randomly(const MessageTable& table, MessageBase& message, std::mt19937_64& random,
                   int depth) {
    auto text = [&] {
        // Valid UTF-8 only, with characters of one, two and four bytes, because the decoder
        // refuses an envelope with anything else in a string.
        static const char* samples[] = {"", "a", "srv:21116", "\xC3\xA9t\xC3\xA9",
                                        "\xF0\x9F\x98\x80"};
        return std::string(samples[random() % 5]);
    };
    auto bytes = [&] {
        std::vector<uint8_t> b(random() % 4);
        for (auto& x : b)
            x = static_cast<uint8_t>(random());
        return SharedBytes(std::move(b));
    };
    for (const FieldEntry& field : table.fields) {
        // About a third of the fields are skipped, so that absent fields occur in many
        // combinations.
        if (random() % 3 == 0)
            continue;
        // Asked for only after the draw, so a skipped optional field is not made present. The
        // pointer is untyped, and each cast below must match the type that the field's kind stands
        // for.
        void* slot = field.fresh_value(message);
        switch (field.kind) {
            case FieldKind::Int32: {
                // Values at the edges of the varint lengths: 127 fits one byte, 128 needs two and
                // negative ones take ten.
                static const int32_t samples[] = {0, 1, -1, 127, 128, INT32_MIN, INT32_MAX};
                *static_cast<int32_t*>(slot) = samples[random() % 7];
                break;
            }
            case FieldKind::Int64:
                *static_cast<int64_t*>(slot) = static_cast<int64_t>(random());
                break;
            case FieldKind::Bool:
                *static_cast<bool*>(slot) = random() % 2;
                break;
            case FieldKind::String:
                *static_cast<std::string*>(slot) = text();
                break;
            case FieldKind::Bytes:
                *static_cast<SharedBytes*>(slot) = bytes();
                break;
            case FieldKind::RepeatedString:
                for (auto n = random() % 3; n > 0; --n)
                    static_cast<std::vector<std::string>*>(slot)->push_back(text());
                break;
            case FieldKind::RepeatedBytes:
                for (auto n = random() % 3; n > 0; --n)
                    static_cast<std::vector<SharedBytes>*>(slot)->push_back(bytes());
                break;
            case FieldKind::Message:
                fill_randomly(*field.nested, *static_cast<MessageBase*>(slot), random, depth + 1);
                break;
        }
    }
    // Unknown fields of numbers no table defines, of every storable wire type.
    for (auto n = random() % 3; n > 0; --n) {
        UnknownValue value;
        // Groups are left out because the decoder skips them without storing them.
        static const WireType types[] = {WireType::Varint, WireType::Fixed64,
                                         WireType::LengthDelimited, WireType::Fixed32};
        value.wire_type = types[random() % 4];
        // A Fixed32 value has four bytes on the wire, so higher bits would be lost in the round
        // trip.
        value.scalar = value.wire_type == WireType::Fixed32 ? random() & 0xFFFFFFFF : random();
        if (value.wire_type == WireType::LengthDelimited) {
            value.scalar = 0;
            value.bytes = bytes();
        }
        // Up to two fields share five numbers, 30 to 34, so the same number can come up twice and
        // arrival order within a number is exercised too.
        message.unknown_fields.add(static_cast<uint32_t>(30 + random() % 5), std::move(value));
    }
}

TEST(EnvelopeRoundTrip, GeneratedEnvelopesSurviveEncodeAndDecode) {
    // A fixed seed makes each run generate the same envelopes, so a failure can be repeated.
    std::mt19937_64 random(20261221);
    for (int i = 0; i < 3000; ++i) {
        RendezvousEnvelope envelope;
        // A draw above kLastMemberField leaves the envelope without a member, which must survive
        // as well.
        const uint32_t field = kFirstMemberField + static_cast<uint32_t>(random() % 22);
        if (field <= kLastMemberField)
            fill_randomly(envelope_member_table(field), emplace_envelope_member(envelope, field),
                          random, 1);
        auto bytes = write_rendezvous_message(envelope);
        ASSERT_TRUE(bytes.ok());
        // The encoder leaves the size it worked out in cached_size, and it has to agree with the
        // bytes produced.
        ASSERT_EQ(bytes.value().size(), envelope.cached_size);
        auto decoded = merge_rendezvous_message(bytes.value());
        ASSERT_TRUE(decoded.ok()) << "field " << field << ": " << hex_text(bytes.value());
        // Decoding fills what it reads; an empty oneof value or a field left at 0 is the same
        // either way, so compare the bytes written back rather than the values.
        auto again = write_rendezvous_message(decoded.value());
        ASSERT_TRUE(again.ok());
        // Encoded output must be a fixed point: decoding and encoding it again gives the same
        // bytes, unlike some hand-made inputs above.
        EXPECT_EQ(hex_text(again.value()), hex_text(bytes.value())) << "field " << field;
        EXPECT_EQ(decoded.value().member_field(), envelope.member_field());
    }
}

}  // namespace
}  // namespace libkorvel::rendezvous
