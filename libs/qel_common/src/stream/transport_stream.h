#pragma once
// One connection to a rendezvous server, framed TCP (direct or through a proxy) or websocket:
// it sends one encoded envelope per frame and returns received frames, whatever the kind.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/result.h"
#include "qel_common/src/tcp/framed_tcp_stream.h"
#include "qel_common/src/websocket/websocket_transport.h"

namespace qel_common::stream {

class TransportStream {
  public:
    explicit TransportStream(tcp::FramedTcpStream tcp) : kind_(std::move(tcp)) {}
    explicit TransportStream(websocket::WebSocketTransport ws) : kind_(std::move(ws)) {}

    bool is_tcp() const { return std::holds_alternative<tcp::FramedTcpStream>(kind_); }
    tcp::FramedTcpStream* tcp() { return std::get_if<tcp::FramedTcpStream>(&kind_); }
    websocket::WebSocketTransport* websocket() {
        return std::get_if<websocket::WebSocketTransport>(&kind_);
    }

    // One frame (TCP) or one binary message (websocket) holding the bytes.
    boost::asio::awaitable<Result<void>> send_bytes(ByteView bytes);
    // The next frame; no value when the limit passed or the stream ended. The frame is a view of
    // the stream's buffer, valid until the next receive.
    boost::asio::awaitable<tcp::NextFrame> next_frame_timeout(uint64_t milliseconds);

  private:
    std::variant<tcp::FramedTcpStream, websocket::WebSocketTransport> kind_;
};

// Encodes a message into the bytes of one frame: the rendezvous envelope's writer. It lives with
// the rendezvous messages, which this library does not know.
using MessageEncoder = std::function<Result<Bytes>()>;

// Encodes the message and sends it as one frame; the encoder's error is returned unchanged.
boost::asio::awaitable<Result<void>> send_message(TransportStream& stream,
                                                  const MessageEncoder& encode);

// The next frame within the limit (no value when it passes, or at the end of the stream).
boost::asio::awaitable<tcp::NextFrame> next_frame_timeout(TransportStream& stream,
                                                          uint64_t milliseconds);

}  // namespace qel_common::stream
