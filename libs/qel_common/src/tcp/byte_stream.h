#pragma once
// The byte streams that a framed connection runs over: a TCP connection, the buffered tunnel of
// an HTTP proxy, a TLS session to an HTTPS proxy, the SOCKS5 client's stream. Every kind sits on
// one non-blocking TCP socket and works by readiness: it tries the operation and, when the socket
// is not ready, waits for it under the deadline. A deadline that passes while waiting therefore
// consumes nothing, and the stream stays usable.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/io/deadline.h"
#include "qel_common/src/io/socket_io.h"
#include "qel_common/src/result.h"

namespace qel_common::tcp {

using Socket = boost::asio::ip::tcp::socket;
using Endpoint = boost::asio::ip::tcp::endpoint;

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // At least one byte, or 0 at the end of the stream.
    virtual boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into,
                                                             io::Deadline deadline) = 0;
    // At least one byte, or 0 when the stream accepts none.
    virtual boost::asio::awaitable<Result<size_t>> write_some(ByteView from,
                                                              io::Deadline deadline) = 0;
    // The TCP socket under the stream.
    virtual Socket& socket() = 0;
};

// Writes every byte; "failed to write frame to transport" (write zero) when the stream accepts
// none.
boost::asio::awaitable<Result<void>> write_all(ByteStream& stream, ByteView bytes,
                                               io::Deadline deadline);
// Reads exactly into.size() bytes; "early eof" (unexpected eof) when the stream ends first.
boost::asio::awaitable<Result<void>> read_exact(ByteStream& stream, std::span<uint8_t> into,
                                                io::Deadline deadline);

class TcpByteStream final : public ByteStream {
  public:
    explicit TcpByteStream(Socket socket) : stream_(std::move(socket)) {}
    boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into,
                                                     io::Deadline deadline) override {
        return stream_.read_some(into, deadline);
    }
    boost::asio::awaitable<Result<size_t>> write_some(ByteView from,
                                                      io::Deadline deadline) override {
        return stream_.write_some(from, deadline);
    }
    Socket& socket() override { return stream_.socket(); }

  private:
    io::SocketStream<Socket> stream_;
};

// A stream with bytes in front that were read past the end of a handshake; they are returned
// first. Used for the tunnel of an HTTP proxy, whose reply may arrive together with the first
// bytes of the server.
class BufferedByteStream final : public ByteStream {
  public:
    BufferedByteStream(std::unique_ptr<ByteStream> inner, ByteBuffer pending)
        : inner_(std::move(inner)), pending_(std::move(pending)) {}
    boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into,
                                                     io::Deadline deadline) override;
    boost::asio::awaitable<Result<size_t>> write_some(ByteView from,
                                                      io::Deadline deadline) override {
        return inner_->write_some(from, deadline);
    }
    Socket& socket() override { return inner_->socket(); }

  private:
    std::unique_ptr<ByteStream> inner_;
    ByteBuffer pending_;
};

}  // namespace qel_common::tcp
