#pragma once
// A growable byte buffer for reading and writing streams: bytes are appended at the back and
// consumed from the front. Consuming only moves a read offset, so a frame split off the front is
// handed out as a view of the buffer's own storage, without a copy. Views handed out stay valid
// until the buffer is next written to (reserve, append, push_back and writes into free_space).
//
// Growth follows the bytes actually written, never a length that a peer announces: a caller asks
// for room for what it is about to write, and capacity at most doubles beyond that.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "qel_common/src/io/bytes.h"

namespace qel_common {

class ByteBuffer {
  public:
    ByteBuffer() = default;
    // Allocates the capacity up front; it is also the size the buffer shrinks back to once a large
    // frame has been consumed.
    explicit ByteBuffer(size_t capacity);

    ByteBuffer(ByteBuffer&&) noexcept = default;
    ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    size_t capacity() const { return capacity_; }
    const uint8_t* data() const { return storage_.get() + begin_; }
    ByteView bytes() const { return {data(), size()}; }
    uint8_t operator[](size_t i) const { return storage_[begin_ + i]; }

    // Makes room for at least n more bytes at the back. May move the stored bytes.
    void reserve(size_t n);
    // The free space at the back; write into it, then commit what was written.
    std::span<uint8_t> free_space() { return {storage_.get() + end_, capacity_ - end_}; }
    void commit(size_t n) { end_ += n; }

    void append(ByteView bytes);
    void append(std::string_view text) { append(as_bytes(text)); }
    void push_back(uint8_t byte);

    // Removes n bytes from the front (n <= size()) and returns a view of them, valid until the
    // buffer is next written to.
    ByteView split_front(size_t n) {
        ByteView front{storage_.get() + begin_, n};
        begin_ += n;
        // Empty: later writes start at the front again, without moving anything.
        if (begin_ == end_)
            begin_ = end_ = 0;
        return front;
    }
    void consume(size_t n) { split_front(n); }
    void clear() { begin_ = end_ = 0; }

  private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t capacity_ = 0;
    size_t initial_capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace qel_common
