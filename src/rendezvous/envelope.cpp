/*
 * Turns rendezvous envelopes into protobuf wire bytes and back. Each message type gets a
 * compile-time table of its fields, and an array of slots, indexed by envelope field number, pairs
 * each member's table with a function that creates that member in the variant. Writing makes two
 * passes, first computing and caching sizes, then filling a buffer of exactly that size. Reading
 * walks the tags, sends member fields through their slot and keeps other fields as unknown ones.
 * The slots are right only while the order of the variant's alternatives follows the field
 * numbers.
 */
#include "src/rendezvous/envelope.h"

#include <array>
#include <utility>

#include "src/rendezvous/message_table.h"

namespace libkorvel::rendezvous {

// Takes the field array by reference as a template argument, which works because the arrays are
// constexpr objects at namespace scope with a fixed address. A TableOf specialization inherits
// `value` from here, so its table exists at compile time and needs no start-up initialisation.
template <const auto& Fields>
struct TableFrom {
    static constexpr MessageTable table{Fields};
    static constexpr const MessageTable* value = &table;
};

// Nested messages first: the tables of their parents point at them.
constexpr FieldEntry kInt64Message[] = {field<&Int64Message::value>(1)};
// The specialization has to be declared before anything uses TableOf<Int64Message>; C++ does not
// allow specializing a template after it has been instantiated for that type.
template <>
struct TableOf<Int64Message> : TableFrom<kInt64Message> {};

// Each entry ties a struct member to its wire number. The number in parentheses is what peers see,
// so renaming a member is harmless while renumbering it breaks the format.
constexpr FieldEntry kServerListUpdate[] = {
    field<&ServerListUpdate::serial>(1),
    field<&ServerListUpdate::rendezvous_servers>(2),
};
// This table also serves the envelope directly: ServerListUpdate is alternative 9 of the variant,
// which is field 14.
template <>
struct TableOf<ServerListUpdate> : TableFrom<kServerListUpdate> {};

constexpr FieldEntry kNatProbeRequest[] = {field<&NatProbeRequest::serial>(1)};
template <>
struct TableOf<NatProbeRequest> : TableFrom<kNatProbeRequest> {};

constexpr FieldEntry kNatProbeReply[] = {
    field<&NatProbeReply::port>(1),
    field<&NatProbeReply::server_list_update>(2),
};
template <>
struct TableOf<NatProbeReply> : TableFrom<kNatProbeReply> {};

constexpr FieldEntry kMember6[] = {
    field<&EnvelopeMember6::field_1>(1),
    field<&EnvelopeMember6::field_2>(2),
};
template <>
struct TableOf<EnvelopeMember6> : TableFrom<kMember6> {};

// The only entry has number 2. Wire numbers are not positions, so the gap at 1 has to stay.
constexpr FieldEntry kMember7[] = {field<&EnvelopeMember7::field_2>(2)};
template <>
struct TableOf<EnvelopeMember7> : TableFrom<kMember7> {};

constexpr FieldEntry kMember8[] = {
    field<&EnvelopeMember8::field_1>(1), field<&EnvelopeMember8::field_2>(2),
    field<&EnvelopeMember8::field_3>(3), field<&EnvelopeMember8::field_4>(4),
    field<&EnvelopeMember8::field_5>(5), field<&EnvelopeMember8::field_6>(6),
    field<&EnvelopeMember8::field_7>(7), field<&EnvelopeMember8::field_8>(8),
    field<&EnvelopeMember8::field_9>(9), field<&EnvelopeMember8::field_10>(10),
};
template <>
struct TableOf<EnvelopeMember8> : TableFrom<kMember8> {};

constexpr FieldEntry kMember9[] = {
    field<&EnvelopeMember9::field_1>(1), field<&EnvelopeMember9::field_2>(2),
    field<&EnvelopeMember9::field_3>(3), field<&EnvelopeMember9::field_4>(4),
    field<&EnvelopeMember9::field_5>(5), field<&EnvelopeMember9::field_6>(6),
    field<&EnvelopeMember9::field_7>(7), field<&EnvelopeMember9::field_8>(8),
};
template <>
struct TableOf<EnvelopeMember9> : TableFrom<kMember9> {};

constexpr FieldEntry kMember10[] = {
    field<&EnvelopeMember10::field_1>(1), field<&EnvelopeMember10::field_2>(2),
    field<&EnvelopeMember10::field_3>(3), field<&EnvelopeMember10::field_4>(4),
    field<&EnvelopeMember10::field_5>(5), field<&EnvelopeMember10::field_6>(6),
    field<&EnvelopeMember10::field_7>(7),
};
template <>
struct TableOf<EnvelopeMember10> : TableFrom<kMember10> {};

// Numbers 5 and 6 share the one struct member field_5_or_6, so at most one of them is held at a
// time. The second template argument picks the alternative: 1 for field 5, 2 for field 6.
constexpr FieldEntry kMember11[] = {
    field<&EnvelopeMember11::field_1>(1),
    field<&EnvelopeMember11::field_2>(2),
    field<&EnvelopeMember11::field_3>(3),
    field<&EnvelopeMember11::field_4>(4),
    field<&EnvelopeMember11::field_7>(7),
    field<&EnvelopeMember11::field_8>(8),
    field<&EnvelopeMember11::field_9>(9),
    field<&EnvelopeMember11::field_10>(10),
    field<&EnvelopeMember11::field_11>(11),
    oneof_field<&EnvelopeMember11::field_5_or_6, 1>(5),
    oneof_field<&EnvelopeMember11::field_5_or_6, 2>(6),
};
template <>
struct TableOf<EnvelopeMember11> : TableFrom<kMember11> {};

constexpr FieldEntry kMember12[] = {
    field<&EnvelopeMember12::field_1>(1),
    field<&EnvelopeMember12::field_2>(2),
    field<&EnvelopeMember12::field_3>(3),
    field<&EnvelopeMember12::field_4>(4),
};
template <>
struct TableOf<EnvelopeMember12> : TableFrom<kMember12> {};

constexpr FieldEntry kMember13[] = {
    field<&EnvelopeMember13::field_1>(1), field<&EnvelopeMember13::field_2>(2),
    field<&EnvelopeMember13::field_3>(3), field<&EnvelopeMember13::field_4>(4),
    field<&EnvelopeMember13::field_5>(5), field<&EnvelopeMember13::field_6>(6),
};
template <>
struct TableOf<EnvelopeMember13> : TableFrom<kMember13> {};

// There is no table for a member 14 between the previous one and this: that field number belongs
// to ServerListUpdate, described above.
constexpr FieldEntry kMember15[] = {
    field<&EnvelopeMember15::field_1>(1), field<&EnvelopeMember15::field_2>(2),
    field<&EnvelopeMember15::field_3>(3), field<&EnvelopeMember15::field_4>(4),
    field<&EnvelopeMember15::field_5>(5),
};
template <>
struct TableOf<EnvelopeMember15> : TableFrom<kMember15> {};

constexpr FieldEntry kMember16[] = {
    field<&EnvelopeMember16::field_1>(1),
    field<&EnvelopeMember16::field_2>(2),
};
template <>
struct TableOf<EnvelopeMember16> : TableFrom<kMember16> {};

constexpr FieldEntry kMember17[] = {field<&EnvelopeMember17::field_1>(1)};
template <>
struct TableOf<EnvelopeMember17> : TableFrom<kMember17> {};

constexpr FieldEntry kMember18[] = {
    field<&EnvelopeMember18::field_1>(1), field<&EnvelopeMember18::field_2>(2),
    field<&EnvelopeMember18::field_3>(3), field<&EnvelopeMember18::field_4>(4),
    field<&EnvelopeMember18::field_5>(5), field<&EnvelopeMember18::field_6>(6),
    field<&EnvelopeMember18::field_7>(7), field<&EnvelopeMember18::field_8>(8),
    field<&EnvelopeMember18::field_9>(9),
};
template <>
struct TableOf<EnvelopeMember18> : TableFrom<kMember18> {};

// Fields 4 and 5 are alternatives 1 and 2 of one shared struct member, as with 5 and 6 in
// kMember11. Number 8 has no entry.
constexpr FieldEntry kMember19[] = {
    field<&EnvelopeMember19::field_1>(1),
    field<&EnvelopeMember19::field_2>(2),
    field<&EnvelopeMember19::field_3>(3),
    field<&EnvelopeMember19::field_6>(6),
    field<&EnvelopeMember19::field_7>(7),
    field<&EnvelopeMember19::field_9>(9),
    field<&EnvelopeMember19::field_10>(10),
    field<&EnvelopeMember19::field_11>(11),
    oneof_field<&EnvelopeMember19::field_4_or_5, 1>(4),
    oneof_field<&EnvelopeMember19::field_4_or_5, 2>(5),
};
template <>
struct TableOf<EnvelopeMember19> : TableFrom<kMember19> {};

// Envelope fields 20 and 21 are NatProbeRequest and NatProbeReply, whose tables stand near the
// top, so the numbering resumes at 22.
constexpr FieldEntry kMember22[] = {
    field<&EnvelopeMember22::field_1>(1), field<&EnvelopeMember22::field_2>(2),
    field<&EnvelopeMember22::field_3>(3), field<&EnvelopeMember22::field_4>(4),
    field<&EnvelopeMember22::field_5>(5), field<&EnvelopeMember22::field_6>(6),
    field<&EnvelopeMember22::field_7>(7),
};
template <>
struct TableOf<EnvelopeMember22> : TableFrom<kMember22> {};

constexpr FieldEntry kMember23[] = {
    field<&EnvelopeMember23::field_1>(1),
    field<&EnvelopeMember23::field_2>(2),
};
template <>
struct TableOf<EnvelopeMember23> : TableFrom<kMember23> {};

constexpr FieldEntry kMember24[] = {field<&EnvelopeMember24::field_1>(1)};
template <>
struct TableOf<EnvelopeMember24> : TableFrom<kMember24> {};

constexpr FieldEntry kMember25[] = {field<&EnvelopeMember25::field_1>(1)};
template <>
struct TableOf<EnvelopeMember25> : TableFrom<kMember25> {};

constexpr FieldEntry kMember26[] = {field<&EnvelopeMember26::field_1>(1)};
template <>
struct TableOf<EnvelopeMember26> : TableFrom<kMember26> {};

namespace {

// 26 - 6 + 1 gives 21 members.
constexpr size_t kMemberCount = kLastMemberField - kFirstMemberField + 1;
// The extra alternative is the empty monostate, 22 in total. This catches a member added without
// moving kLastMemberField, but not two alternatives in the wrong order.
static_assert(std::variant_size_v<EnvelopeMember> == kMemberCount + 1);

// What generic code needs to handle a member known only by its field number: how to encode or
// decode it, and how to create it inside the variant.
struct MemberSlot {
    const MessageTable* table;
    MessageBase& (*emplace)(EnvelopeMember& member);
};

template <size_t... I>
constexpr std::array<MemberSlot, kMemberCount> make_member_slots(std::index_sequence<I...>) {
    return {MemberSlot{TableOf<std::variant_alternative_t<I + 1, EnvelopeMember>>::value,
                       [](EnvelopeMember& member) -> MessageBase& {
                           // Destroys whatever the variant held and puts a default-constructed
                           // member there, so decoding starts without leftovers.
                           return member.template emplace<I + 1>();
                       }}...};
}

// Indexed by field number minus 6.
constexpr std::array<MemberSlot, kMemberCount> kMemberSlots =
    make_member_slots(std::make_index_sequence<kMemberCount>());

// The pointer leads into the envelope itself and is good only until its member is replaced; null
// means no member.
const MessageBase* active_member(const EnvelopeMember& member) {
    return std::visit(
        [](const auto& m) -> const MessageBase* {
            // The test must be made at compile time, since the address of a monostate does not
            // convert to a MessageBase pointer and the other branch would not compile for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::monostate>)
                return nullptr;
            else
                return &m;
        },
        member);
}

// One error serves every malformed payload, so callers cannot tell a bad tag from a bad member
// body.
qel_common::Error decode_failure() {
    return qel_common::Error(qel_common::ErrorKind::InvalidData,
                             "failed to decode rendezvous message");
}

}  // namespace

// The sizing pass stores sizes inside the messages although the envelope is const, and the writing
// pass reads them back. The envelope must therefore not change between the passes, nor be written
// by two threads at once. An envelope with no member and no unknown fields gives an empty buffer.
qel_common::Result<qel_common::Bytes> write_rendezvous_message(const RendezvousEnvelope& envelope) {
    const MessageBase* member = active_member(envelope.member);
    // A held member has a number from 6 to 26, so subtracting 6 stays within the slots; 0 goes
    // with a null member and is not used as an index.
    const uint32_t number = envelope.member_field();
    size_t size = 0;
    if (member) {
        const size_t body =
            compute_message_size(*kMemberSlots[number - kFirstMemberField].table, *member);
        // For a 5-byte body in field 6 the tag is 6 * 8 + 2 = 50, one byte, and the length takes
        // one more, so the total is 7. From field 16 on the tag is 130 or more and takes two
        // bytes.
        size += varint_size(make_tag(number, WireType::LengthDelimited)) + varint_size(body) + body;
    }
    size += unknown_fields_size(envelope.unknown_fields);
    envelope.cached_size = size;

    qel_common::Bytes out(size);
    // The writer is given no buffer length, so the sizes computed above are the only bound: each
    // write below must match a term in that sum.
    WireWriter writer(out.data());
    if (member) {
        writer.write_varint(make_tag(number, WireType::LengthDelimited));
        // Filled in by compute_message_size above. A member with an empty body still gets its tag
        // and a zero length, so the reader can tell it from no member.
        writer.write_varint(member->cached_size);
        write_message(*kMemberSlots[number - kFirstMemberField].table, *member, writer);
    }
    write_unknown_fields(envelope.unknown_fields, writer);
    return out;
}

// Decodes into a local envelope and returns it only when the whole payload has been read, so a
// failure hands out nothing half-filled. An empty payload succeeds and gives an envelope without a
// member.
qel_common::Result<RendezvousEnvelope> merge_rendezvous_message(qel_common::ByteView payload) {
    RendezvousEnvelope envelope;
    WireReader in(payload);
    while (!in.at_end()) {
        uint32_t tag = 0;
        if (!in.read_tag(tag))
            return decode_failure();
        // The low three bits are the wire type and the rest is the field number: tag 170 is field
        // 21, type 2.
        const uint32_t number = tag >> 3;
        const uint32_t type = tag & 7;
        // Protobuf reserves no field 0 and defines wire types 0 to 5 only, so anything else means
        // the payload is malformed.
        if (number == 0 || type > 5)
            return decode_failure();
        // Both number and wire type must match. Field 6 arriving as a varint, for example, is
        // handled as an unknown field below rather than as a member.
        if (type == static_cast<uint32_t>(WireType::LengthDelimited) &&
            number >= kFirstMemberField && number <= kLastMemberField) {
            ByteView body;
            if (!in.read_length_delimited(body))
                return decode_failure();
            // A member held already, of this field or another, gives way whole to the new one.
            const MemberSlot& slot = kMemberSlots[number - kFirstMemberField];
            // The new member is put in the variant before its body is decoded, so an earlier
            // member is already gone if this fails; the failure discards the envelope as well.
            if (!decode_message(*slot.table, slot.emplace(envelope.member), body, 1))
                return decode_failure();
        } else if (!read_unknown_value(in, number, static_cast<WireType>(type), 0,
                                       envelope.unknown_fields)) {
            return decode_failure();
        }
    }
    return envelope;
}

// The caller must keep to the range 6 to 26: the subtraction is unsigned and unchecked, so 5 would
// wrap to a huge index.
const MessageTable& envelope_member_table(uint32_t field) {
    return *kMemberSlots[field - kFirstMemberField].table;
}

// Has the same range rule as envelope_member_table. The returned reference ends with the next
// change of member; the envelope's unknown fields are left as they are.
MessageBase& emplace_envelope_member(RendezvousEnvelope& envelope, uint32_t field) {
    return kMemberSlots[field - kFirstMemberField].emplace(envelope.member);
}

std::string_view nat_type_name(NatType type) {
    switch (type) {
        case NatType::ASYMMETRIC:
            return "ASYMMETRIC";
        case NatType::SYMMETRIC:
            return "SYMMETRIC";
        // Takes in UNKNOWN_NAT itself and any number outside the enum, such as a 7 cast to
        // NatType.
        default:
            return "UNKNOWN_NAT";
    }
}

}  // namespace libkorvel::rendezvous
