#pragma once
// The protobuf wire primitives of the rendezvous messages: varints with the length rules this
// protocol holds peers to, shared immutable byte buffers, and the store of fields a message does
// not define, kept so that a decoded message writes them back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qel_common/src/framing/byte_buffer.h"

namespace libkorvel::rendezvous {

using qel_common::Bytes;
using qel_common::ByteView;

enum class WireType : uint8_t {
    Varint = 0,
    Fixed64 = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

// An immutable byte buffer shared by its copies: copying a message copies no bytes field.
class SharedBytes {
  public:
    SharedBytes() = default;
    explicit SharedBytes(ByteView bytes)
        : data_(bytes.empty() ? nullptr
                              : std::make_shared<const Bytes>(bytes.begin(), bytes.end())) {}
    explicit SharedBytes(Bytes bytes)
        : data_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))) {}

    ByteView view() const { return data_ ? ByteView(*data_) : ByteView(); }
    size_t size() const { return data_ ? data_->size() : 0; }
    bool empty() const { return size() == 0; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return std::ranges::equal(a.view(), b.view());
    }

  private:
    std::shared_ptr<const Bytes> data_;
};

// One value of a field the message does not define: a varint or fixed-width value in `scalar`,
// a length-delimited one in `bytes`.
struct UnknownValue {
    WireType wire_type = WireType::Varint;
    uint64_t scalar = 0;
    SharedBytes bytes;

    friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};

struct UnknownField {
    uint32_t number = 0;
    std::vector<UnknownValue> values;  // in arrival order

    friend bool operator==(const UnknownField&, const UnknownField&) = default;
};

// Grouped by field number, ascending; the writer puts them back in that order.
class UnknownFields {
  public:
    void add(uint32_t number, UnknownValue value);
    const std::vector<UnknownField>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    friend bool operator==(const UnknownFields&, const UnknownFields&) = default;

  private:
    std::vector<UnknownField> fields_;
};

// What every message carries besides its own fields. `cached_size` is the encoder's first pass
// at work and means nothing outside one encoding run, so equality leaves it out.
struct MessageBase {
    UnknownFields unknown_fields;
    mutable size_t cached_size = 0;

    friend bool operator==(const MessageBase& a, const MessageBase& b) {
        return a.unknown_fields == b.unknown_fields;
    }
};

inline constexpr size_t varint_size(uint64_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

inline constexpr uint32_t make_tag(uint32_t number, WireType type) {
    return (number << 3) | static_cast<uint32_t>(type);
}

// Reads from a span of input; every read reports failure instead of passing its end.
class WireReader {
  public:
    explicit WireReader(ByteView input) : at_(input.data()), end_(input.data() + input.size()) {}

    bool at_end() const { return at_ == end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - at_); }

    // At most 10 bytes; a tenth byte above 1 would not fit in 64 bits.
    bool read_varint(uint64_t& out) {
        uint64_t value = 0;
        for (unsigned i = 0; i < 10; ++i) {
            if (at_ == end_)
                return false;
            const uint8_t byte = *at_++;
            if (i == 9 && byte > 1)
                return false;
            value |= uint64_t{byte & 0x7Fu} << (7 * i);
            if (byte < 0x80) {
                out = value;
                return true;
            }
        }
        return false;
    }

    // A tag has at most 5 bytes and fits in 32 bits.
    bool read_tag(uint32_t& out) {
        uint32_t value = 0;
        for (unsigned i = 0; i < 5; ++i) {
            if (at_ == end_)
                return false;
            const uint8_t byte = *at_++;
            if (i == 4 && byte > 0x0F)
                return false;
            value |= uint32_t{byte & 0x7Fu} << (7 * i);
            if (byte < 0x80) {
                out = value;
                return true;
            }
        }
        return false;
    }

    bool read_fixed(size_t width, uint64_t& out) {
        if (remaining() < width)
            return false;
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value |= uint64_t{at_[i]} << (8 * i);
        at_ += width;
        out = value;
        return true;
    }

    // A length varint and that many bytes, which must lie within the input.
    bool read_length_delimited(ByteView& out) {
        uint64_t length = 0;
        if (!read_varint(length) || length > remaining())
            return false;
        out = ByteView(at_, static_cast<size_t>(length));
        at_ += length;
        return true;
    }

  private:
    const uint8_t* at_;
    const uint8_t* end_;
};

// Writes into a buffer that the size pass made exactly large enough.
class WireWriter {
  public:
    explicit WireWriter(uint8_t* out) : at_(out) {}

    void write_varint(uint64_t value) {
        while (value >= 0x80) {
            *at_++ = static_cast<uint8_t>(value | 0x80);
            value >>= 7;
        }
        *at_++ = static_cast<uint8_t>(value);
    }
    void write_fixed(size_t width, uint64_t value) {
        for (size_t i = 0; i < width; ++i)
            *at_++ = static_cast<uint8_t>(value >> (8 * i));
    }
    void write_bytes(ByteView bytes) {
        if (!bytes.empty())
            std::copy(bytes.begin(), bytes.end(), at_);
        at_ += bytes.size();
    }
    uint8_t* position() const { return at_; }

  private:
    uint8_t* at_;
};

// The encoded size of the unknown fields, and their encoding.
size_t unknown_fields_size(const UnknownFields& fields);
void write_unknown_fields(const UnknownFields& fields, WireWriter& out);

// Reads the value of a field that the message does not define, after its tag: stored, or skipped
// with everything up to its end tag when it starts a group. False when the input breaks a rule
// (truncation, an over-long varint, an end of group outside a group, nesting beyond the limit).
bool read_unknown_value(WireReader& in, uint32_t number, WireType type, int depth,
                        UnknownFields& out);

// Nesting of messages and groups together stops here.
inline constexpr int kMaxDepth = 100;

}  // namespace libkorvel::rendezvous
