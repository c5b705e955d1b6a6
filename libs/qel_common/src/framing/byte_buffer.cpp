#include "qel_common/src/framing/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace qel_common {

namespace {

// A buffer that grew past this for one large frame gives the memory back once it is empty again,
// so a single big message does not pin its size for the life of a connection.
constexpr size_t kKeepAtMost = 1 << 20;

}  // namespace

ByteBuffer::ByteBuffer(size_t capacity)
    : storage_(capacity ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr),
      capacity_(capacity),
      initial_capacity_(capacity) {}

void ByteBuffer::reserve(size_t n) {
    const size_t used = size();
    // Tested before the room at the back: an emptied large buffer always has room.
    const size_t keep = std::max(initial_capacity_, kKeepAtMost);
    if (used == 0 && capacity_ > keep && n <= keep) {
        const size_t fresh = std::max(initial_capacity_, n);
        storage_ = std::make_unique_for_overwrite<uint8_t[]>(fresh);
        capacity_ = fresh;
        begin_ = end_ = 0;
        return;
    }
    if (capacity_ - end_ >= n)
        return;
    if (capacity_ - used >= n) {
        // Enough room once the consumed front is reclaimed: slide the live bytes down.
        if (used)
            std::memmove(storage_.get(), storage_.get() + begin_, used);
        begin_ = 0;
        end_ = used;
        return;
    }
    const size_t wanted = std::max({used + n, capacity_ * 2, initial_capacity_, size_t{64}});
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(wanted);
    if (used)
        std::memcpy(fresh.get(), storage_.get() + begin_, used);
    storage_ = std::move(fresh);
    capacity_ = wanted;
    begin_ = 0;
    end_ = used;
}

void ByteBuffer::append(ByteView bytes) {
    if (bytes.empty())
        return;
    reserve(bytes.size());
    std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void ByteBuffer::push_back(uint8_t byte) {
    reserve(1);
    storage_[end_++] = byte;
}

}  // namespace qel_common
