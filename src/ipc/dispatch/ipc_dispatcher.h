#pragma once
// The service's whole request interface: every message a connection reads is handed to the
// dispatcher, which calls the part of the service that owns the matter and, for a query, sends
// exactly one reply on the same connection. The connection reads the next frame only when the
// dispatcher returns, so the requests of one connection are handled strictly in order. Variants
// that belong to parts of the product this service does not contain are dropped.

#include <boost/asio/awaitable.hpp>

#include "src/ipc/message/data.h"
#include "src/ipc/wire/ipc_connection.h"
#include "src/ipc/wire/ipc_server.h"

namespace libkorvel::ipc {

// Handles one message, its reply and what follows it; never fails (failures are logged or
// dropped where they occur). The reply is queued on the connection for the serving loop to
// write. Every message but `Close` is handled within the call, which returns an empty awaitable;
// `Close` returns the steps that wait, and its awaitable does not return: the process ends
// inside it.
boost::asio::awaitable<void> dispatch_ipc_message(Data message, IpcConnection& connection);

// The service's IPC server: serve_ipc with this dispatcher, the NAT test given the GUI's proxy
// query first. The copy of the program that the hardware-codec check starts opens no listener:
// it fails at once with "address in use", as a second copy of the service does.
qel_common::Result<void> serve_ipc(const std::string& postfix);

}  // namespace libkorvel::ipc
