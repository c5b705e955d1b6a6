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

boost::asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix,
                                                  IpcMessageHandler handler) {
    connection.set_batched_replies(true);
    unsigned served = 0;
    for (;;) {
        std::string failure;
        try {
            if (!connection.frame_buffered()) {
                // The connection is about to wait for its peer: the replies so far go out now,
                // so a client waiting for one reply gets it at once. The read that follows lets
                // the other tasks run.
                co_await flush_replies(connection);
                served = 0;
            } else if (served >= kMessagesPerTurn) {
                co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                           boost::asio::use_awaitable);
                served = 0;
            }
            auto message = co_await next_ipc_message(connection);
            ++served;
            if (message.ok()) {
                if (*message)
                    co_await handler(std::move(**message), connection);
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
