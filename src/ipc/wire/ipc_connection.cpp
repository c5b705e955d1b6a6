#include "src/ipc/wire/ipc_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_common/src/config/config_paths.h"
#include "src/ipc/wire/unix_address.h"

namespace libkorvel::ipc {

namespace asio = boost::asio;
using asio::awaitable;
using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Frame;
using qel_common::Result;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return Error::from_errno(ec.value());
    return Error(ErrorKind::Other, ec.message());
}

// Waits until the socket is ready for reading or writing. Waiting for readiness consumes no
// bytes, so a wait that loses against the deadline loses nothing.
awaitable<Result<void>> wait_ready(IpcConnection::Socket& socket,
                                   IpcConnection::Socket::wait_type what, IpcDeadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!deadline) {
        auto [ec] = co_await socket.async_wait(what, kAwait);
        if (ec)
            co_return error_from(ec);
        co_return qel_common::ok_result();
    }
    asio::steady_timer timer(socket.get_executor(), *deadline);
    auto first = co_await (socket.async_wait(what, kAwait) || timer.async_wait(kAwait));
    if (first.index() == 1)
        co_return deadline_elapsed();
    if (auto [ec] = std::get<0>(first); ec)
        co_return error_from(ec);
    co_return qel_common::ok_result();
}

}  // namespace

Error deadline_elapsed() {
    return Error(ErrorKind::TimedOut, "deadline has elapsed");
}

std::chrono::steady_clock::time_point deadline_after(uint64_t milliseconds) {
    // A limit beyond a century is as good as none and must not overflow the clock.
    constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(std::min(milliseconds, kCentury));
}

IpcConnection::IpcConnection(Socket socket) : socket_(std::move(socket)) {}

Result<IpcConnection> IpcConnection::from_descriptor(const Socket::executor_type& executor,
                                                     int fd) {
    Socket socket(executor);
    boost::system::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return error_from(ec);
    }
    socket.non_blocking(true, ec);
    if (ec)
        return error_from(ec);
    return IpcConnection(std::move(socket));
}

awaitable<Result<std::optional<Frame>>> IpcConnection::read_frame(IpcDeadline deadline) {
    using FrameOrEnd = std::optional<Frame>;
    for (;;) {
        if (errored_) {
            errored_ = false;
            readable_ = false;
            co_return FrameOrEnd{};
        }
        if (readable_) {
            auto frame = codec_.decode_frame(read_buffer_);
            if (!frame.ok()) {
                errored_ = true;
                co_return std::move(frame).error();
            }
            if (*frame)
                co_return *frame;
            if (end_of_stream_) {
                if (read_buffer_.empty()) {
                    readable_ = false;
                    co_return FrameOrEnd{};
                }
                errored_ = true;
                co_return Error(ErrorKind::Other, "bytes remaining on stream");
            }
            readable_ = false;
        }

        read_buffer_.reserve(1);
        auto space = read_buffer_.free_space();
        boost::system::error_code ec;
        size_t n = 0;
        if (!deadline && !end_of_stream_) {
            // The runtime's reactor reads at once only while the last read may have left bytes
            // behind (it filled the buffer), and otherwise waits on the registration the socket
            // keeps for its whole life: a request costs one wait, one read and one write, with
            // neither an empty read nor a re-arm of the socket. After the end of the stream the
            // socket signals nothing more, but a read answers at once.
            std::tie(ec, n) =
                co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kAwait);
        } else {
            n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again ||
                ec == asio::error::interrupted) {
                auto ready = co_await wait_ready(socket_, Socket::wait_read, deadline);
                if (!ready.ok()) {
                    // The deadline leaves the connection as it was; a failed wait is a read
                    // error.
                    if (ready.error().kind() != ErrorKind::TimedOut)
                        errored_ = true;
                    co_return std::move(ready).error();
                }
                continue;
            }
        }
        if (ec == asio::error::eof) {
            n = 0;
        } else if (ec) {
            errored_ = true;
            co_return error_from(ec);
        }
        if (n == 0) {
            if (end_of_stream_)
                co_return FrameOrEnd{};
            end_of_stream_ = true;
        } else {
            end_of_stream_ = false;
            read_buffer_.commit(n);
        }
        readable_ = true;
    }
}

awaitable<Result<void>> IpcConnection::flush() {
    while (!write_buffer_.empty()) {
        boost::system::error_code ec;
        const size_t n =
            socket_.write_some(asio::buffer(write_buffer_.data(), write_buffer_.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            ec == asio::error::interrupted) {
            auto ready = co_await wait_ready(socket_, Socket::wait_write, std::nullopt);
            if (!ready.ok())
                co_return std::move(ready).error();
            continue;
        }
        if (ec)
            co_return error_from(ec);
        if (n == 0)
            co_return Error(ErrorKind::WriteZero, "failed to write frame to transport");
        write_buffer_.consume(n);
    }
    co_return qel_common::ok_result();
}

awaitable<Result<void>> IpcConnection::send_frame(qel_common::ByteView payload, SendSite where) {
    if (write_buffer_.size() >= kBufferSize) {
        auto flushed = co_await flush();
        if (!flushed.ok())
            co_return flushed;
    }
    const bool first_pending = write_buffer_.empty();
    auto encoded = codec_.encode_frame(payload, write_buffer_);
    if (!encoded.ok())
        co_return encoded;
    if (first_pending)
        pending_send_site_ = where;
    if (batched_replies_)
        co_return qel_common::ok_result();
    co_return co_await flush();
}

awaitable<Result<IpcConnection>> connect_ipc(std::string postfix, uint64_t milliseconds) {
    const std::string path = qel_common::config::ipc_socket_path(postfix);
    const auto deadline = deadline_after(milliseconds);
    auto address = unix_address(path, "paths must not contain interior null bytes");
    if (!address.ok())
        co_return std::move(address).error();
    auto fd = unix_stream_socket();
    if (!fd.ok())
        co_return std::move(fd).error();
    const auto executor = co_await asio::this_coro::executor;
    auto connection = IpcConnection::from_descriptor(executor, *fd);
    if (!connection.ok())
        co_return std::move(connection).error();

    auto& socket = connection->socket();
    const int rc = ::connect(socket.native_handle(),
                             reinterpret_cast<const sockaddr*>(&address->address), address->length);
    if (rc != 0) {
        if (errno != EINPROGRESS)
            co_return Error::last_os_error();
        auto ready = co_await wait_ready(socket, IpcConnection::Socket::wait_write, deadline);
        if (!ready.ok())
            co_return std::move(ready).error();
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
            co_return Error::last_os_error();
        }
        if (pending != 0)
            co_return Error::from_errno(pending);
    }
    co_return std::move(connection);
}

}  // namespace libkorvel::ipc
