#pragma once
// A connection to a server that carries frames of the frame codec over a byte stream: a TCP
// connection that connect_framed_tcp opens, or the tunnel through a proxy. One task owns it;
// sending and receiving keep separate buffers and may alternate freely.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qel_common/src/framing/bytes_codec.h"
#include "qel_common/src/framing/frame_reader.h"
#include "qel_common/src/result.h"
#include "qel_common/src/tcp/byte_stream.h"

namespace qel_common::tcp {

// No value at the end of the stream. The frame is a view of the stream's own buffer, valid until
// the next receive on the stream.
using NextFrame = Result<std::optional<Frame>>;

class FramedTcpStream {
  public:
    static constexpr size_t kBufferSize = 8192;

    FramedTcpStream(std::unique_ptr<ByteStream> stream, Endpoint local_address);
    FramedTcpStream(FramedTcpStream&&) noexcept = default;
    FramedTcpStream& operator=(FramedTcpStream&&) noexcept = default;

    const Endpoint& local_address() const { return local_address_; }
    ByteStream& byte_stream() { return *stream_; }
    // A frame announced longer than this is an error ("Too big packet") before any of it is
    // buffered; no limit unless one is set.
    void set_max_frame_length(size_t length) { reader_.codec().set_max_packet_length(length); }

    // Seals the payload when the stream has a key, then sends it as one frame.
    boost::asio::awaitable<Result<void>> send_frame_bytes(ByteView payload);
    // Sends the payload as one frame, unchanged. With a send time limit, a send that runs past it
    // fails with "deadline has elapsed" and leaves the unwritten bytes to go first with the next.
    boost::asio::awaitable<Result<void>> send_raw_frame(ByteView payload);
    // The next frame; the end of the stream; or an error ("bytes remaining on stream" when the
    // peer closed inside a frame), after which the next call reports the end once.
    boost::asio::awaitable<NextFrame> next_tcp_frame(io::Deadline deadline = std::nullopt);
    // As next_tcp_frame, with no value when the limit passes first; the bytes read so far stay.
    boost::asio::awaitable<NextFrame> next_tcp_frame_timeout(uint64_t milliseconds);

  private:
    std::unique_ptr<ByteStream> stream_;
    FrameReader reader_{kBufferSize};
    ByteBuffer write_buffer_{kBufferSize};
    // No stream of this system gets a key; the frames travel in the clear.
    std::unique_ptr<FrameEncryption> encryption_;
    Bytes opened_;
    Endpoint local_address_;
    uint64_t send_timeout_ms_ = 0;
};

// Where connect_framed_tcp goes: a socket address, or a "host:port" text to resolve.
using ConnectTarget = std::variant<Endpoint, std::string>;

// Tries each resolved address in turn, each bound to the local address (else the unspecified
// address of its family) and each within the limit; "Failed to connect to {}" when none works.
boost::asio::awaitable<Result<FramedTcpStream>> connect_framed_tcp(ConnectTarget target,
                                                                   std::optional<Endpoint> local,
                                                                   uint64_t milliseconds);

// The addresses of a "host:port" text: itself when numeric, else through the resolver on a
// worker thread. "invalid socket address" or "invalid port value" for a text without a port.
boost::asio::awaitable<Result<std::vector<Endpoint>>> resolve_target_text(std::string text);

}  // namespace qel_common::tcp
