#pragma once
// The socket core under every connection of this system: the IPC connection over a unix-domain
// socket, the framed TCP stream and the probes' UDP sockets. Sockets are opened close-on-exec and
// non-blocking (Asio does neither by itself), and every operation works by readiness: it tries
// the system call and, when the socket is not ready, waits for it under the deadline. Waiting
// consumes no bytes, so a deadline that passes while waiting loses nothing and the socket stays
// usable. (The IPC connections' unix sockets are read by edges instead: readiness_loop.h.)

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "qel_common/src/io/bytes.h"
#include "qel_common/src/io/deadline.h"
#include "qel_common/src/result.h"

namespace qel_common::io {

// An asio operation's completion as a tuple of its error and its results, never an exception.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
// The same for an operation awaited where it is started: the coroutine awaits the operation
// itself, without the coroutine frame that use_awaitable makes for it.
inline constexpr auto kAwaitInPlace = boost::asio::as_tuple(boost::asio::deferred);

// The error of an asio operation: the operating system's text for system errors.
Error error_from(const boost::system::error_code& ec);

// Whether a non-blocking call failed only because the socket was not ready.
bool would_block(const boost::system::error_code& ec);

// "failed to write frame to transport" (write zero): the stream took no byte.
Error write_zero();

// Takes over a descriptor and registers it with the runtime of the executor, in non-blocking
// mode; the descriptor is closed when that fails.
template <typename Socket>
Result<Socket> adopt_socket(const typename Socket::executor_type& executor,
                            const typename Socket::protocol_type& protocol, int fd) {
    Socket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return error_from(ec);
    }
    // Asio keeps its own record of the mode; without it, reads would block the runtime.
    socket.non_blocking(true, ec);
    if (ec)
        return error_from(ec);
    return Result<Socket>(std::move(socket));
}

// A new close-on-exec, non-blocking socket of the protocol, neither bound nor connected.
template <typename Socket>
Result<Socket> open_socket(const typename Socket::executor_type& executor,
                           const typename Socket::protocol_type& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            protocol.protocol());
    if (fd < 0)
        return Error::last_os_error();
    return adopt_socket<Socket>(executor, protocol, fd);
}

// Waits until the socket is ready; "deadline has elapsed" at once when the deadline has passed,
// else when it passes first.
template <typename Socket>
boost::asio::awaitable<Result<void>> wait_ready(Socket& socket, typename Socket::wait_type what,
                                                Deadline deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!deadline) {
        auto [ec] = co_await socket.async_wait(what, kAwaitInPlace);
        if (ec)
            co_return error_from(ec);
        co_return ok_result();
    }
    if (Clock::now() >= *deadline)
        co_return deadline_elapsed();
    boost::asio::steady_timer timer(socket.get_executor(), *deadline);
    auto first = co_await (socket.async_wait(what, kAwait) || timer.async_wait(kAwait));
    if (first.index() == 1)
        co_return deadline_elapsed();
    if (auto [ec] = std::get<0>(first); ec)
        co_return error_from(ec);
    co_return ok_result();
}

// Ends a non-blocking connect that the system reported in progress: waits until the socket is
// writable and returns the connect's own outcome.
template <typename Socket>
boost::asio::awaitable<Result<void>> finish_connect(Socket& socket, Deadline deadline) {
    auto ready = co_await wait_ready(socket, Socket::wait_write, deadline);
    if (!ready.ok())
        co_return ready;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        co_return Error::last_os_error();
    if (error != 0)
        co_return Error::from_errno(error);
    co_return ok_result();
}

// A connected stream socket, read and written by readiness.
template <typename Socket>
class SocketStream {
  public:
    explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}

    Socket& socket() { return socket_; }

    // At least one byte, or 0 at the end of the stream.
    boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into, Deadline deadline) {
        if (!deadline && !ended_) {
            // Without a deadline the runtime's own read serves: it tries the socket at once and,
            // when that finds nothing, waits on the registration the socket keeps for its whole
            // life, without re-arming it. Once the read has seen the end of the stream it would
            // wait for a signal that never comes, so the reads after the end are tried directly.
            auto [ec, n] = co_await socket_.async_read_some(
                boost::asio::buffer(into.data(), into.size()), kAwaitInPlace);
            co_return finish_read(ec, n);
        }
        for (;;) {
            boost::system::error_code ec;
            const size_t n = socket_.read_some(boost::asio::buffer(into.data(), into.size()), ec);
            if (!would_block(ec))
                co_return finish_read(ec, n);
            auto ready = co_await wait_ready(socket_, Socket::wait_read, deadline);
            if (!ready.ok())
                co_return std::move(ready).error();
        }
    }

    // At least one byte, or 0 when the stream accepts none.
    boost::asio::awaitable<Result<size_t>> write_some(ByteView from, Deadline deadline) {
        for (;;) {
            if (auto n = try_write_some(from))
                co_return std::move(*n);
            auto ready = co_await wait_ready(socket_, Socket::wait_write, deadline);
            if (!ready.ok())
                co_return std::move(ready).error();
        }
    }

    // One write without waiting: the bytes taken, or no value when the socket is not ready.
    std::optional<Result<size_t>> try_write_some(ByteView from) {
        boost::system::error_code ec;
        const size_t n = socket_.write_some(boost::asio::buffer(from.data(), from.size()), ec);
        if (would_block(ec))
            return std::nullopt;
        if (ec)
            return Result<size_t>(error_from(ec));
        return Result<size_t>(n);
    }

  private:
    Result<size_t> finish_read(const boost::system::error_code& ec, size_t n) {
        if (ec == boost::asio::error::eof) {
            ended_ = true;
            return size_t{0};
        }
        if (ec)
            return error_from(ec);
        return n;
    }

    Socket socket_;
    bool ended_ = false;
};

// Writes the buffer (a byte buffer that hands out its bytes and consumes them from the front)
// until it is empty, under the deadline. On failure the bytes not written stay at the front of the
// buffer, to go first with the next write.
template <typename Stream, typename Buffer>
boost::asio::awaitable<Result<void>> write_out(Stream& stream, Buffer& buffer, Deadline deadline) {
    while (!buffer.empty()) {
        auto n = co_await stream.write_some(buffer.bytes(), deadline);
        if (!n.ok())
            co_return std::move(n).error();
        if (*n == 0)
            co_return write_zero();
        buffer.consume(*n);
    }
    co_return ok_result();
}

// As write_out, without waiting, for a stream with try_write_some: the outcome once the buffer is
// empty or a write failed, or no value when the socket stopped taking bytes (what it took is gone
// from the buffer).
template <typename Stream, typename Buffer>
std::optional<Result<void>> try_write_out(Stream& stream, Buffer& buffer) {
    while (!buffer.empty()) {
        auto n = stream.try_write_some(buffer.bytes());
        if (!n)
            return std::nullopt;
        if (!n->ok())
            return Result<void>(std::move(*n).error());
        if (**n == 0)
            return Result<void>(write_zero());
        buffer.consume(**n);
    }
    return ok_result();
}

}  // namespace qel_common::io
