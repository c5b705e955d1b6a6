#pragma once
// The per-connection loop of the IPC server: reads messages one after the other and hands each to
// the message handler, reading the next only when the handler is done, so the requests of one
// connection are served strictly in order. A frame that is no message is dropped without a reply;
// the first reading error ends the loop and drops the connection.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "src/ipc/message/data.h"
#include "src/ipc/wire/ipc_connection.h"

namespace libkorvel::ipc {

// A handler that has done its work without waiting returns an empty awaitable, which costs no
// coroutine frame; one that waits returns the rest of its work, which the loop awaits.
using IpcMessageHandler =
    std::function<boost::asio::awaitable<void>(Data message, IpcConnection& connection)>;

boost::asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix,
                                                  IpcMessageHandler handler);

}  // namespace libkorvel::ipc
