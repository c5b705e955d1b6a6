/*
 * Pins the wire format of BytesCodec and the sealing of FrameEncryption to known bytes. Frames are
 * written into a ByteBuffer and taken back with decode_frame, which gives a view of the payload,
 * nothing while bytes are missing, or an error. The codec remembers a header it has consumed, so
 * one codec must stay with one stream. The encryption tests follow separate send and receive
 * counters, which have to advance together at both ends because each counter value becomes a
 * nonce.
 */
#include "qel_common/src/framing/bytes_codec.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>

#include <string>
#include <vector>

namespace {

using qel_common::ByteBuffer;
using qel_common::Bytes;
using qel_common::BytesCodec;
using qel_common::ErrorKind;
using qel_common::FrameEncryption;

// Takes two digits at every third position, so bytes must be parted by exactly one character: "B1
// 04" gives B1 and 04.
Bytes hex(std::string_view text) {
    Bytes out;
    // Written as i + 1 < size, not i < size - 1, because the unsigned subtraction would wrap for
    // an empty text. A single digit left at the end is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 3) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes contents(const ByteBuffer& buffer) {
    return qel_common::to_bytes(buffer.bytes());
}

// Decodes every complete frame in the buffer.
std::vector<Bytes> drain(BytesCodec& codec, ByteBuffer& in) {
    std::vector<Bytes> frames;
    for (;;) {
        auto frame = codec.decode_frame(in);
        EXPECT_TRUE(frame.ok()) << frame.error().message();
        // Two different things are told apart here: an empty optional means more bytes are needed
        // and ends the loop, while a frame of length zero is a present view and is collected.
        if (!frame.ok() || !*frame)
            return frames;
        // The frame is only a view into the buffer, so it is copied before the next round and the
        // result outlives later changes to the buffer.
        frames.push_back(qel_common::to_bytes(**frame));
    }
}

// The low two bits of the first byte give the number of further header bytes, and the remaining
// bits, little-endian, the length. For 300: (300 << 2) | 1 = 1201 = 0x04B1, sent as B1 04. One
// byte reaches 63, two 16383, three 4194303 and four 2^30 - 1.
struct HeaderCase {
    size_t length;
    const char* header;
};

// Every boundary of the header sizes, with the bytes the writer must produce.
const HeaderCase kHeaders[] = {
    {0, "00"},
    {1, "04"},
    {5, "14"},
    {63, "FC"},
    {64, "01 01"},
    {300, "B1 04"},
    {16383, "FD FF"},
    {16384, "02 00 01"},
    {100000, "82 1A 06"},
    {4194303, "FE FF FF"},
    {4194304, "03 00 00 01"},
};

TEST(BytesCodec, WritesTheShortestHeaderAndReadsItBack) {
    for (const auto& c : kHeaders) {
        SCOPED_TRACE(c.length);
        Bytes payload(c.length);
        // Neighbouring bytes differ, so a payload copied one position off would not compare equal.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7);
        BytesCodec codec;
        ByteBuffer out;
        ASSERT_TRUE(codec.encode_frame(payload, out).ok());
        const Bytes header = hex(c.header);
        // Must stop the test on a mismatch: the comparisons below read header and payload from out
        // by these sizes.
        ASSERT_EQ(out.size(), header.size() + payload.size());
        EXPECT_EQ(Bytes(out.data(), out.data() + header.size()), header);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.data() + header.size()));

        auto frames = drain(codec, out);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], payload);
        EXPECT_TRUE(out.empty());
    }
}

TEST(BytesCodec, LargestHeaderDecodesAndOneMoreByteOverflows) {
    // The largest length a header holds, read from its bytes alone: nothing is reserved for it.
    BytesCodec codec;
    ByteBuffer in;
    // All four bytes FF means a four-byte header with length 2^30 - 1. It is consumed although the
    // payload has barely begun, which leaves only the 41.
    in.append(hex("FF FF FF FF 41"));
    auto frame = codec.decode_frame(in);
    ASSERT_TRUE(frame.ok());
    EXPECT_FALSE(*frame);
    EXPECT_EQ(contents(in), hex("41"));
    EXPECT_LT(in.capacity(), 4096u);

    // 2^30 bytes cannot be framed; the output is left untouched. The payload is a reserved but
    // never touched mapping, so the test costs no memory.
    const size_t huge = size_t{1} << 30;
    void* pages =
        mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ByteBuffer out;
    out.append(hex("AA"));
    // 2^30 << 2 is 2^32, one more than four header bytes can hold. The refusal has to come before
    // anything is written, as the AA already in the output shows.
    auto result = codec.encode_frame(qel_common::ByteView(static_cast<uint8_t*>(pages), huge), out);
    // Unmapped before the assertions, since a failing ASSERT returns from the test at once and
    // would leave the mapping behind.
    munmap(pages, huge);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Overflow");
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(contents(out), hex("AA"));
}

TEST(BytesCodec, FeedingOneByteAtATime) {
    BytesCodec writer;
    ByteBuffer stream;
    const Bytes first(300, 0x11);
    ASSERT_TRUE(writer.encode_frame(first, stream).ok());
    ASSERT_TRUE(writer.encode_frame(Bytes{}, stream).ok());
    ASSERT_TRUE(writer.encode_frame(std::string_view("abc"), stream).ok());
    const Bytes wire = contents(stream);
    // Stream offsets at which each frame is complete: 302, then 303 for the empty frame that is a
    // header alone, then 307 after one header byte and "abc".
    const size_t ends[] = {2 + 300, 2 + 300 + 1, wire.size()};

    BytesCodec codec;
    ByteBuffer in;
    std::vector<Bytes> frames;
    for (size_t i = 0; i < wire.size(); ++i) {
        in.push_back(wire[i]);
        auto got = drain(codec, in);
        // frames.size() is the index of the frame now awaited. The third completes on the last
        // byte of the wire, so the index never runs past the array.
        if (i + 1 == ends[frames.size()]) {
            ASSERT_EQ(got.size(), 1u) << "at byte " << i;
            frames.push_back(got[0]);
        } else {
            ASSERT_TRUE(got.empty()) << "at byte " << i;
        }
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], first);
    EXPECT_EQ(frames[1], Bytes{});
    EXPECT_EQ(frames[2], hex("61 62 63"));
}

TEST(BytesCodec, TwoFramesInOneReadComeOutOneByOne) {
    BytesCodec codec;
    ByteBuffer in;
    // 04 is 1 << 2, a payload of one byte, and 08 is 2 << 2, a payload of two.
    in.append(hex("04 41 08 42 43"));
    auto first = codec.decode_frame(in);
    ASSERT_TRUE(first.ok() && *first);
    // The first frame is a view into the buffer; it stays intact while the second is split off.
    auto second = codec.decode_frame(in);
    ASSERT_TRUE(second.ok() && *second);
    EXPECT_EQ(qel_common::to_bytes(**first), hex("41"));
    EXPECT_EQ(qel_common::to_bytes(**second), hex("42 43"));
    auto none = codec.decode_frame(in);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
}

TEST(BytesCodec, IncompleteInputKeepsItsBytes) {
    struct Case {
        const char* bytes;
        const char* left;
    };
    // Partial headers stay whole in the buffer; a complete header is consumed while the codec
    // waits for its payload.
    const Case cases[] = {
        {"03", "03"}, {"03 00 00", "03 00 00"}, {"02 00", "02 00"}, {"01", "01"}, {"08 41", "41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A new codec for each case, because a consumed header leaves its length pending: after 08
        // the codec waits for two payload bytes and would take the next case's header for payload.
        BytesCodec codec;
        ByteBuffer in;
        in.append(hex(c.bytes));
        auto frame = codec.decode_frame(in);
        ASSERT_TRUE(frame.ok());
        EXPECT_FALSE(*frame);
        EXPECT_EQ(contents(in), hex(c.left));
    }
}

// The reader goes by the size bits and does not insist on the shortest form: 05 00 is length 1
// spread over two bytes, as (1 << 2) | 1 = 5, and 03 00 00 00 is length 0 in four.
TEST(BytesCodec, AcceptsLongerHeadersThanNeeded) {
    const std::pair<const char*, const char*> cases[] = {
        {"05 00 41", "41"},
        {"06 00 00 41", "41"},
        {"07 00 00 00 41", "41"},
        {"03 00 00 00", ""},
    };
    for (const auto& [wire, payload] : cases) {
        SCOPED_TRACE(wire);
        BytesCodec codec;
        ByteBuffer in;
        in.append(hex(wire));
        auto frames = drain(codec, in);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], hex(payload));
        EXPECT_TRUE(in.empty());
    }
}

TEST(BytesCodec, RawModePassesBytesThrough) {
    BytesCodec codec;
    codec.set_raw(true);
    ByteBuffer in;
    // With no header to mark an empty frame, an empty buffer in raw mode means nothing has
    // arrived. Otherwise one decode takes all that is buffered as a single frame.
    auto nothing = codec.decode_frame(in);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(*nothing);

    in.append(hex("61 62 63"));
    auto frame = codec.decode_frame(in);
    ASSERT_TRUE(frame.ok() && *frame);
    EXPECT_EQ(qel_common::to_bytes(**frame), hex("61 62 63"));
    EXPECT_TRUE(in.empty());

    ByteBuffer out;
    ASSERT_TRUE(codec.encode_frame(std::string_view("abc"), out).ok());
    EXPECT_EQ(contents(out), hex("61 62 63"));
}

TEST(BytesCodec, MaxPacketLength) {
    BytesCodec codec;
    codec.set_max_packet_length(10);
    ByteBuffer in;
    in.append(hex("2C"));  // 11 bytes announced
    auto refused = codec.decode_frame(in);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Too big packet");
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
    // Unlike an accepted header, a refused one stays in the buffer. The refusal needs no payload
    // byte, only the announced length: 2C is 11 << 2.
    EXPECT_EQ(contents(in), hex("2C"));

    BytesCodec exact;
    exact.set_max_packet_length(10);
    ByteBuffer ten;
    // 28 is 10 << 2, a length equal to the limit, which is still accepted.
    ten.append(hex("28"));
    ten.append(Bytes(10, 0x33));
    auto frames = drain(exact, ten);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Bytes(10, 0x33));
}

TEST(BytesCodec, BufferGrowsWithArrivedBytesOnly) {
    // A slow sender of a large frame: the buffer holds what arrived, not what was announced.
    BytesCodec codec;
    ByteBuffer in(8192);
    in.append(hex("82 1A 06"));  // 100000 bytes announced
    for (int i = 0; i < 10; ++i) {
        in.append(Bytes(1000, 0x44));
        auto frame = codec.decode_frame(in);
        ASSERT_TRUE(frame.ok());
        ASSERT_FALSE(*frame);
    }
    EXPECT_EQ(in.size(), 10000u);
    // Leaves room for growth by doubling, such as 8192 to 16384, but not for the 100000 bytes
    // announced.
    EXPECT_LE(in.capacity(), 2 * 10000u);
    in.append(Bytes(90000, 0x44));
    auto frames = drain(codec, in);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Bytes(100000, 0x44));
}

// Expected ciphertexts come from libsodium called directly with the nonce layout of the wire
// format, so a fault in the counter or the nonce shows as a mismatch.
Bytes sealed_by_libsodium(const FrameEncryption::Key& key, uint64_t counter, const Bytes& plain) {
    // sodium_init returns 1 when the library is already initialised, so repeated calls pass and
    // only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
    // The counter fills the first 8 of the 24 nonce bytes, lowest byte first, and the rest stay
    // zero.
    for (int i = 0; i < 8; ++i)
        nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    // crypto_secretbox_easy puts its 16-byte tag in front of the ciphertext, so even an empty
    // plaintext gives 16 bytes.
    Bytes out(plain.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce, key.data());
    return out;
}

FrameEncryption::Key test_key() {
    FrameEncryption::Key key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    return key;
}

TEST(FrameEncryption, SealsWithTheCounterAsNonce) {
    const auto key = test_key();
    FrameEncryption enc(key);
    const Bytes plain = hex("00 01 02 03 04 05 06 07 08 09");
    // The first frame is sealed under 1, not 0, and send_counter then reports the value just used.
    for (uint64_t counter = 1; counter <= 3; ++counter) {
        const Bytes sealed = enc.encrypt_frame(plain);
        EXPECT_EQ(sealed, sealed_by_libsodium(key, counter, plain)) << counter;
        EXPECT_EQ(enc.send_counter(), counter);
    }
    EXPECT_EQ(enc.receive_counter(), 0u);

    // A sealed 10-byte payload is 26 bytes, framed behind the header 68.
    FrameEncryption fresh(key);
    BytesCodec codec;
    ByteBuffer out;
    ASSERT_TRUE(codec.encode_frame(fresh.encrypt_frame(plain), out).ok());
    // 10 + 16 = 26 bytes sealed, and 26 << 2 = 104 = 0x68 still fits a one-byte header.
    EXPECT_EQ(out.size(), 27u);
    EXPECT_EQ(out[0], 0x68);
}

TEST(FrameEncryption, FixedVector) {
    // Key 00..1F, first frame (nonce 01 00 .. 00), plaintext "hello".
    FrameEncryption enc(test_key());
    const Bytes sealed = enc.encrypt_frame(qel_common::as_bytes("hello"));
    // Literal bytes, 16 of tag and 5 of ciphertext, catch a mistake that the class and the helper
    // above might share. They hold only for the key that test_key builds.
    EXPECT_EQ(sealed, hex("EE 08 D0 1F 75 84 5E B5 48 D7 81 5D 0B D8 D0 8E AA 5E E6 4C 9D"));
}

TEST(FrameEncryption, OpensInOrderAndCountsFailures) {
    const auto key = test_key();
    FrameEncryption receiver(key);

    Bytes frame = sealed_by_libsodium(key, 1, hex("41 42 43"));
    ASSERT_TRUE(receiver.decrypt_frame(frame).ok());
    // Opening works in place: the 19 sealed bytes have become the 3 of the plaintext.
    EXPECT_EQ(frame, hex("41 42 43"));
    EXPECT_EQ(receiver.receive_counter(), 1u);

    // Tampered frame: fails, is left unchanged and still uses counter value 2.
    Bytes tampered = sealed_by_libsodium(key, 2, hex("44"));
    // The tag comes first, so this flips one bit of the ciphertext, enough for authentication to
    // fail.
    tampered.back() ^= 1;
    const Bytes before = tampered;
    auto failed = receiver.decrypt_frame(tampered);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "decryption error");
    EXPECT_EQ(failed.error().kind(), ErrorKind::Other);
    EXPECT_EQ(tampered, before);
    EXPECT_EQ(receiver.receive_counter(), 2u);

    // The next frame opens under counter value 3.
    Bytes third = sealed_by_libsodium(key, 3, Bytes{});
    ASSERT_TRUE(receiver.decrypt_frame(third).ok());
    EXPECT_TRUE(third.empty());
}

TEST(FrameEncryption, ShortFrames) {
    FrameEncryption receiver(test_key());
    // Frames of zero or one byte are passed through as they are and use no counter value, so the
    // sender must not count them either.
    Bytes one = hex("7F");
    ASSERT_TRUE(receiver.decrypt_frame(one).ok());
    EXPECT_EQ(one, hex("7F"));
    Bytes empty;
    ASSERT_TRUE(receiver.decrypt_frame(empty).ok());
    EXPECT_EQ(receiver.receive_counter(), 0u);

    // Too short to hold the 16-byte tag, yet treated as a sealed frame: it fails and uses up a
    // counter value.
    Bytes five = hex("01 02 03 04 05");
    auto failed = receiver.decrypt_frame(five);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "decryption error");
    EXPECT_EQ(five, hex("01 02 03 04 05"));
    EXPECT_EQ(receiver.receive_counter(), 1u);
}

TEST(FrameEncryption, TwoEndsStayInStep) {
    FrameEncryption sender(test_key());
    FrameEncryption receiver(test_key());
    for (int i = 0; i < 5; ++i) {
        // Sizes run from 0 to 160. The empty plaintext travels as a 16-byte frame, so it is opened
        // and counted like the others rather than passed through.
        const Bytes plain(static_cast<size_t>(i * 40), static_cast<uint8_t>(i));
        Bytes frame = sender.encrypt_frame(plain);
        ASSERT_TRUE(receiver.decrypt_frame(frame).ok()) << i;
        EXPECT_EQ(frame, plain);
    }
}

}  // namespace
