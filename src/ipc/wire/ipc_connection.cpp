#include "src/ipc/wire/ipc_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>

#include "qel_common/src/config/config_paths.h"
#include "src/ipc/wire/unix_address.h"

namespace libkorvel::ipc {

namespace asio = boost::asio;
using asio::awaitable;
using qel_common::Error;
using qel_common::Result;
namespace io = qel_common::io;

namespace {
// How long a connect waits before it tries a listener with a full backlog again.
constexpr auto kBusyListenerRetry = std::chrono::milliseconds(5);
}  // namespace

IpcConnection::IpcConnection(Socket socket) : socket_(std::move(socket)) {}

Result<IpcConnection> IpcConnection::from_descriptor(const Socket::executor_type& executor,
                                                     int fd) {
    auto socket = Socket::adopt(executor, fd);
    if (!socket.ok())
        return std::move(socket).error();
    return IpcConnection(std::move(socket).value());
}

awaitable<Result<void>> IpcConnection::flush() {
    // Most flushes end at the first try: the socket takes every byte at once.
    for (;;) {
        if (auto done = try_flush())
            co_return std::move(*done);
        auto ready = co_await io::wait_ready(socket(), Socket::wait_write, std::nullopt);
        if (!ready.ok())
            co_return ready;
    }
}

void IpcConnection::drop_unsendable(const Error& failure) {
    // Its memory too: nothing is written into it again.
    write_buffer_ = qel_common::ByteBuffer();
    write_failure_ = failure;
}

Result<void> IpcConnection::queue_frame(qel_common::ByteView payload, SendSite where) {
    if (write_failure_) [[unlikely]]
        return *write_failure_;
    const bool first_pending = write_buffer_.empty();
    auto encoded = reader_.codec().encode_frame(payload, write_buffer_);
    if (!encoded.ok())
        return encoded;
    if (first_pending)
        pending_send_site_ = where;
    return qel_common::ok_result();
}

awaitable<Result<void>> IpcConnection::send_frame(qel_common::ByteView payload, SendSite where) {
    auto queued = queue_frame(payload, where);
    if (!queued.ok())
        co_return queued;
    co_return co_await flush();
}

awaitable<Result<IpcConnection>> connect_ipc(std::string postfix, uint64_t milliseconds) {
    const std::string path = qel_common::config::ipc_socket_path(postfix);
    const auto deadline = io::deadline_after(milliseconds);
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
    asio::steady_timer again(executor);
    for (;;) {
        if (::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address->address),
                      address->length) == 0)
            break;
        if (errno == EINPROGRESS) {
            auto connected = co_await io::finish_connect(socket, deadline);
            if (!connected.ok())
                co_return std::move(connected).error();
            break;
        }
        // A unix socket whose listener's backlog is full refuses for now with EAGAIN: the
        // listener is alive, only busy (a flood of connections it refuses may keep it so). Not
        // being able to tell that from nobody listening would let a second copy take the socket
        // of a running one, so the connect is tried again, on a timer, until the time limit.
        if (errno != EAGAIN)
            co_return Error::last_os_error();
        const auto now = io::Clock::now();
        if (now >= deadline)
            co_return io::deadline_elapsed();
        again.expires_after(std::min<io::Clock::duration>(kBusyListenerRetry, deadline - now));
        co_await again.async_wait(io::kAwait);
    }
    co_return std::move(connection);
}

}  // namespace libkorvel::ipc
