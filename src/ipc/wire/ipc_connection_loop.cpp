#include "src/ipc/wire/ipc_connection_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "qel_common/src/log.h"
#include "src/ipc/wire/ipc_messages.h"
#include "src/ipc/wire/ipc_replies.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

namespace {

// Messages a connection serves from its read buffer before it lets the other tasks of the
// runtime run. A socket read lets them run anyway, so this bounds only what a client that
// pipelines without pause gets in one go; small enough that a second client is answered within
// a few turns, large enough that the turn itself stays a small part of the work.
constexpr unsigned kMessagesPerTurn = 16;

}  // namespace

// Every step of serving a request that needs no waiting is a plain call: the loop suspends only
// to read, to yield its turn, to wait for a full socket, or for a handler that waits.
boost::asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix,
                                                  IpcMessageHandler handler) {
    unsigned served = 0;
    for (;;) {
        std::string failure;
        try {
            auto frame = connection.buffered_frame();
            // Replies leave once the connection is about to wait for its peer, so a client
            // waiting for one reply gets it at once, and otherwise in writes of 8192 bytes or
            // more: the replies to a burst of pipelined requests go in a few large writes.
            const bool flush = !frame || connection.unsent_bytes() >= IpcConnection::kBufferSize;
            if (flush && !try_flush_replies(connection))
                co_await flush_replies(connection);
            if (!frame) {
                // The read lets the other tasks run.
                served = 0;
                // Awaited in place where it can be: the two coroutine frames of receive cost
                // about a twentieth of the CPU that serving a small request takes.
                std::optional<qel_common::FrameResult> failed;
                if (connection.receives_in_place()) {
                    auto [ec, n] = co_await connection.receive_in_place();
                    if (!connection.received_in_place(ec, n, failed))
                        failed = co_await connection.receive();
                } else {
                    failed = co_await connection.receive();
                }
                if (!failed)
                    continue;
                frame = std::move(failed);
            } else if (served >= kMessagesPerTurn) {
                co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                           boost::asio::use_awaitable);
                served = 0;
            }
            ++served;
            auto message = message_from_frame(std::move(*frame));
            if (message.ok()) {
                if (*message) {
                    auto rest = handler(std::move(**message), connection);
                    if (rest.valid())
                        co_await std::move(rest);
                }
                continue;
            }
            failure = message.error().message();
        } catch (const std::exception& e) {
            // Running out of memory for one client's frame ends that client's connection only.
            failure = e.what();
        }
        QLOG_TRACE("ipc '{}' connection closed: {}", postfix, failure);
        co_return;
    }
}

}  // namespace libkorvel::ipc
