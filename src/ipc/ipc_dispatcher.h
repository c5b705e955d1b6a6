#pragma once
// SEAM: the service's message dispatcher. Every message a connection reads is handed to it, and
// the connection reads the next frame only when it returns. The dispatcher proper (the handling
// of each message and its reply) replaces the placeholder in ipc_dispatcher.cpp, which drops
// every message.

#include <boost/asio/awaitable.hpp>

#include "src/ipc/data.h"
#include "src/ipc/ipc_connection.h"

namespace libkorvel::ipc {

boost::asio::awaitable<void> dispatch_ipc_message(Data message, IpcConnection& connection);

}  // namespace libkorvel::ipc
