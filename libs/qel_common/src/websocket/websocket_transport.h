#pragma once
// A websocket connection to a server as the rest of the service sees it: byte strings go out as
// binary messages, received messages come back as frames. The message boundary takes the place
// of the frame header. Opening the connection walks the fallback chain of TLS choices.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qel_common/src/framing/bytes_codec.h"
#include "qel_common/src/result.h"
#include "qel_common/src/tcp/byte_stream.h"
#include "qel_common/src/tcp/framed_tcp_stream.h"
#include "qel_common/src/tls/tls_caches.h"

namespace qel_common::websocket {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// An open websocket connection, over plain TCP or TLS; the TLS context lives as long as it.
struct WebSocketConnection {
    std::shared_ptr<boost::asio::ssl::context> context;
    std::variant<std::unique_ptr<PlainWebSocket>, std::unique_ptr<TlsWebSocket>> stream;
};

// One attempt of the connection chain, handed on from attempt to attempt.
struct ConnectAttempt {
    std::string url;
    uint64_t timeout_ms = 0;
    tls::TlsType tls_type = tls::TlsType::BuiltinTls;
    std::optional<bool> accept_invalid;
    std::optional<bool> initial_accept_invalid;
    bool tls_type_cached = false;
};

// Runs the attempt and, on failure, the fallbacks that follow it; records what worked in the TLS
// caches. Each attempt has the whole limit; a passed limit ends the chain at once.
boost::asio::awaitable<Result<WebSocketConnection>> websocket_connect_attempt(
    ConnectAttempt attempt);

// A read of the next message that may outlive the receive that started it (see receive).
struct PendingRead;

class WebSocketTransport {
  public:
    WebSocketTransport(WebSocketConnection connection, tcp::Endpoint address,
                       uint64_t send_timeout_ms);
    WebSocketTransport(WebSocketTransport&&) noexcept = default;
    WebSocketTransport& operator=(WebSocketTransport&&) = delete;
    ~WebSocketTransport();

    // The server's address.
    const tcp::Endpoint& address() const { return address_; }

    boost::asio::awaitable<Result<void>> send_ws_bytes(ByteView payload);
    // One binary message under the send time limit ("deadline has elapsed" past it).
    boost::asio::awaitable<Result<void>> send_ws_message_timeout(ByteView payload);
    // The next binary or text message as a frame; no value after a close (or after an error has
    // been returned once); "WebSocket protocol error: {}" for other receive errors. Pings and
    // pongs are answered and skipped by the websocket client.
    boost::asio::awaitable<tcp::NextFrame> next_ws_frame();
    // As next_ws_frame, with no value when the limit passes first. The connection stays usable:
    // the read goes on, and the next receive takes its message.
    boost::asio::awaitable<tcp::NextFrame> next_ws_frame_timeout(uint64_t milliseconds);

  private:
    // Waits for the pending read (started if there is none) until the deadline. A websocket read
    // that is cancelled leaves the stream unusable, so a passed deadline only stops the waiting.
    boost::asio::awaitable<tcp::NextFrame> receive(io::Deadline deadline);

    WebSocketConnection connection_;
    // No transport of this system gets a key.
    std::unique_ptr<FrameEncryption> encryption_;
    tcp::Endpoint address_;
    uint64_t send_timeout_ms_ = 0;
    std::shared_ptr<PendingRead> pending_;
    Bytes frame_;
    bool ended_ = false;
};

// Opens "ws://" or "wss://" URLs, starting the chain from what the TLS caches say.
boost::asio::awaitable<Result<WebSocketTransport>> connect_websocket(std::string url,
                                                                     uint64_t milliseconds);

}  // namespace qel_common::websocket
