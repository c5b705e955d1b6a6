#pragma once
// The one request the service itself makes of the GUI's own IPC server: its proxy settings and
// its "allow-websocket" option, which the NAT-type test needs to know whether connections are
// direct. The GUI may not be running; then the service's own values hold.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "qel_common/src/config/config_types.h"

namespace libkorvel::ipc {

using SocksAndWebsocket = std::pair<std::optional<qel_common::config::Socks5Server>, std::string>;

// Asks the GUI within 1000 ms for the connect and 1000 ms for the reply; an answer is stored and
// returned, anything else gives the local values, also a listener that is not trusted (see
// peer_check.h). Never fails and logs nothing.
boost::asio::awaitable<SocksAndWebsocket> fetch_socks_and_websocket_option();

}  // namespace libkorvel::ipc
