/*
 * Checks when a ByteBuffer keeps, reuses or gives up its storage as bytes are appended at the back
 * and split off the front, judged by its capacity and the address of its free space.
 */
#include "qel_common/src/framing/byte_buffer.h"

#include <gtest/gtest.h>

namespace {

using qel_common::ByteBuffer;
using qel_common::Bytes;

TEST(ByteBuffer, GivesTheMemoryOfALargeFrameBackOnceEmpty) {
    ByteBuffer buffer(8192);
    buffer.append(Bytes(4 << 20, 0x55));
    EXPECT_GE(buffer.capacity(), size_t{4 << 20});
    buffer.split_front(buffer.size());
    buffer.reserve(1);
    EXPECT_EQ(buffer.capacity(), 8192u);
    buffer.append(qel_common::as_bytes("next"));
    EXPECT_EQ(qel_common::as_text(buffer.bytes()), "next");
}

TEST(ByteBuffer, KeepsItsMemoryWhileBytesRemainOrWhenItStartedLarge) {
    ByteBuffer partial(8192);
    partial.append(Bytes(4 << 20, 0x55));
    partial.split_front((4 << 20) - 1);
    partial.reserve(1);
    EXPECT_GE(partial.capacity(), size_t{4 << 20});
    EXPECT_EQ(partial.size(), 1u);

    // Its own starting size is never taken from it.
    ByteBuffer large(3 << 20);
    large.append(Bytes(1000, 0x66));
    large.split_front(1000);
    // An equal capacity alone would not reveal a new block of the same size, so the address is
    // compared too.
    const uint8_t* storage = large.free_space().data();
    large.reserve(1);
    EXPECT_EQ(large.capacity(), size_t{3 << 20});
    EXPECT_EQ(large.free_space().data(), storage);
}

TEST(ByteBuffer, ConsumedFrontIsReclaimedBeforeGrowing) {
    ByteBuffer buffer(64);
    buffer.append(Bytes(60, 1));
    buffer.split_front(50);
    // 10 bytes remain and 10 + 40 = 50 fits in 64, but only with the consumed front reused: behind
    // byte 60 just 4 are free.
    buffer.append(Bytes(40, 2));
    EXPECT_EQ(buffer.capacity(), 64u);
    ASSERT_EQ(buffer.size(), 50u);
    EXPECT_EQ(buffer[9], 1);
    EXPECT_EQ(buffer[10], 2);
}

}  // namespace
