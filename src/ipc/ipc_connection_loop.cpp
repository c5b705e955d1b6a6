#include "src/ipc/ipc_connection_loop.h"

#include <exception>

#include "qel_common/src/log.h"
#include "src/ipc/ipc_dispatcher.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

boost::asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix) {
    co_await serve_ipc_connection(std::move(connection), std::move(postfix), dispatch_ipc_message);
}

boost::asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix,
                                                  IpcMessageHandler handler) {
    for (;;) {
        std::string failure;
        try {
            auto message = co_await next_ipc_message(connection);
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
