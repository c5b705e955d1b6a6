#pragma once
// The service's whole request interface: every message a connection reads is handed to the
// dispatcher, which calls the part of the service that owns the matter and, for a query, sends
// exactly one reply on the same connection. The connection reads the next frame only when the
// dispatcher returns, so the requests of one connection are handled strictly in order. Variants
// that belong to parts of the product this service does not contain are dropped.

#include <boost/asio/awaitable.hpp>

#include "src/ipc/ipc_connection.h"
#include "src/ipc/message/data.h"

namespace libkorvel::ipc {

// Handles one message, its reply and what follows it; never fails (failures are logged or
// dropped where they occur). `Close` does not return: the process ends inside it.
boost::asio::awaitable<void> dispatch_ipc_message(Data message, IpcConnection& connection);

}  // namespace libkorvel::ipc
