#pragma once
// The receiving half of a framed connection: the frame codec, the read buffer and what the stream
// has said so far. The IPC connection and the framed TCP stream both read their frames with it,
// over whatever byte stream they hold.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/framing/bytes_codec.h"
#include "qel_common/src/io/deadline.h"
#include "qel_common/src/result.h"

namespace qel_common {

class FrameReader {
  public:
    explicit FrameReader(size_t buffer_size) : buffer_(buffer_size) {}

    BytesCodec& codec() { return codec_; }
    const BytesCodec& codec() const { return codec_; }

    // The next frame's payload; no value at the end of the stream (after every complete frame
    // has been returned); or an error: the stream's, "bytes remaining on stream" when the peer
    // closed inside a frame, or "deadline has elapsed" when the deadline passed first, which
    // leaves the bytes read so far in the buffer. After any other error the next call reports
    // the end of the stream. The frame is a view of the read buffer, valid until the next read.
    //
    // Stream is anything with read_some(std::span<uint8_t>, io::Deadline) that gives at least
    // one byte, or 0 at the end.
    template <typename Stream>
    boost::asio::awaitable<FrameResult> read_frame(Stream& stream, io::Deadline deadline) {
        for (;;) {
            if (auto answer = take_buffered())
                co_return std::move(*answer);
            if (auto failure = co_await receive(stream, deadline))
                co_return std::move(*failure);
        }
    }

    // The two steps of read_frame, for a holder that serves frames as they come and waits only
    // when it must. take_buffered: what the bytes at hand answer; no value when the next step is
    // a read. receive: one read from the stream into the buffer; no value when it went well (the
    // next take_buffered answers), or the failure that read_frame would return.
    std::optional<FrameResult> take_buffered();

    template <typename Stream>
    boost::asio::awaitable<std::optional<FrameResult>> receive(Stream& stream,
                                                               io::Deadline deadline) {
        co_return take_read(co_await stream.read_some(read_space(), deadline));
    }

    // receive's two halves, for a holder that makes the read itself: the space to read into,
    // and what the read's outcome gives, as receive returns it.
    std::span<uint8_t> read_space() {
        buffer_.reserve(1);
        return buffer_.free_space();
    }
    std::optional<FrameResult> take_read(Result<size_t> n);

  private:
    BytesCodec codec_;
    ByteBuffer buffer_;
    bool end_of_stream_ = false;
    bool readable_ = false;
    bool errored_ = false;
};

}  // namespace qel_common
