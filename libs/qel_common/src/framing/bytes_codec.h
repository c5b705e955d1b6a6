#pragma once
// The frame format of the local IPC connections and of the rendezvous TCP connections, and the
// optional per-frame encryption the network streams put on top of it.
//
// A frame is a 1- to 4-byte little-endian header H = (n << 2) | (k - 1), k the header length and
// n the payload length, followed by the n payload bytes. The writer uses the shortest header; the
// reader accepts any header length that holds the value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/result.h"

namespace qel_common {

// The largest payload a header can express: 30 bits.
inline constexpr size_t kMaxFramePayload = (size_t{1} << 30) - 1;

// A frame handed out by decode_frame: a view of the input buffer's storage, valid until that
// buffer is next written to. Copy it (to_bytes) to keep it longer.
using Frame = ByteView;
using FrameResult = Result<std::optional<Frame>>;

inline Bytes to_bytes(ByteView view) {
    return Bytes(view.begin(), view.end());
}

class BytesCodec {
  public:
    static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

    // Header state, no length limit, raw mode off: the codec of every connection of this system.
    BytesCodec() = default;

    bool raw() const { return raw_; }
    // In raw mode the codec does no framing: bytes pass through as they are.
    void set_raw(bool raw) { raw_ = raw; }
    size_t max_packet_length() const { return max_packet_length_; }
    void set_max_packet_length(size_t length) { max_packet_length_ = length; }

    // Appends one frame holding the payload. A payload of 2^30 bytes or more fails with "Overflow"
    // (invalid input) and appends nothing.
    Result<void> encode_frame(ByteView payload, ByteBuffer& out) const;
    Result<void> encode_frame(std::string_view payload, ByteBuffer& out) const {
        return encode_frame(as_bytes(payload), out);
    }

    // The next complete frame at the front of the buffer, removed from it; no value while more
    // bytes are needed; "Too big packet" (invalid data) when a header announces more than the
    // limit, the header then staying in the buffer. An empty frame is a frame.
    //
    // Nothing is reserved for a payload that has not arrived: the buffer grows only with the
    // bytes its owner reads into it, so a header announcing a gigabyte costs nothing by itself.
    // Inline: it runs once per frame on every connection.
    FrameResult decode_frame(ByteBuffer& in) {
        if (raw_) {
            if (in.empty())
                return std::optional<Frame>{};
            return std::optional<Frame>{in.split_front(in.size())};
        }
        if (state_ == State::Header) {
            const auto header = peek_header(in);
            if (!header)
                return std::optional<Frame>{};
            if (header->payload > max_packet_length_)
                return too_big_packet();
            in.consume(header->size);
            state_ = State::Payload;
            pending_length_ = header->payload;
        }
        if (in.size() < pending_length_)
            return std::optional<Frame>{};
        state_ = State::Header;
        return std::optional<Frame>{in.split_front(pending_length_)};
    }

    // Whether decode_frame would give a result other than "more bytes needed" without another
    // byte: a complete frame, or a header over the limit. Consumes nothing.
    bool frame_ready(const ByteBuffer& in) const {
        if (raw_)
            return !in.empty();
        if (state_ == State::Payload)
            return in.size() >= pending_length_;
        const auto header = peek_header(in);
        return header && (header->payload > max_packet_length_ ||
                          in.size() - header->size >= header->payload);
    }

  private:
    static FrameResult too_big_packet();

    struct Header {
        size_t size;     // of the header itself, 1 to 4 bytes
        size_t payload;  // the payload length it announces
    };
    // The header at the front of the buffer; none while it is incomplete.
    static std::optional<Header> peek_header(const ByteBuffer& in) {
        if (in.empty())
            return std::nullopt;
        const size_t size = (in[0] & 3u) + 1;
        if (in.size() < size)
            return std::nullopt;
        uint32_t header = 0;
        for (size_t i = 0; i < size; ++i)
            header |= uint32_t{in[i]} << (8 * i);
        return Header{size, header >> 2};
    }

    enum class State : uint8_t { Header, Payload };

    State state_ = State::Header;
    size_t pending_length_ = 0;
    size_t max_packet_length_ = kNoLimit;
    bool raw_ = false;
};

// Secret-box sealing of frame payloads under a 32-byte key. The nonce is never sent: both ends
// build it from a per-direction frame counter (counter value after its increment, 64-bit
// little-endian, then 16 zero bytes), so they stay in step only while every frame is opened
// exactly once and in order.
class FrameEncryption {
  public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kTagSize = 16;
    using Key = std::array<uint8_t, kKeySize>;

    explicit FrameEncryption(const Key& key);
    ~FrameEncryption();
    FrameEncryption(const FrameEncryption&) = delete;
    FrameEncryption& operator=(const FrameEncryption&) = delete;

    // Tag followed by ciphertext, 16 bytes longer than the plaintext. Never fails.
    Bytes encrypt_frame(ByteView plaintext);

    // Opens the frame in place. Frames of 0 or 1 bytes pass unchanged and use no counter value;
    // any other frame uses one, also when it fails to open with "decryption error" (kind other),
    // in which case the frame is left as it was.
    Result<void> decrypt_frame(Bytes& frame);

    uint64_t send_counter() const { return send_counter_; }
    uint64_t receive_counter() const { return receive_counter_; }

  private:
    Key key_;
    uint64_t send_counter_ = 0;
    uint64_t receive_counter_ = 0;
};

}  // namespace qel_common
