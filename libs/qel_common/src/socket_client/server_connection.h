#pragma once
// The connection to a server for the network probes: a websocket connection when websocket
// transport is on and the address becomes a websocket URL, a framed TCP connection (direct or
// through the configured proxy) otherwise.
//
// What the rendezvous side uses of the transport layer, in one place: this header, with
// address_text.h (with_default_port, offset_port, websocket_endpoint), stream/transport_stream.h
// (TransportStream, send_message, next_frame_timeout) and proxy/proxy_connect.h
// (connect_via_proxy_or_direct).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "qel_common/src/proxy/proxy_connect.h"
#include "qel_common/src/result.h"
#include "qel_common/src/socket_client/address_text.h"
#include "qel_common/src/stream/transport_stream.h"

namespace qel_common::socket_client {

// target: host:port, [IPv6]:port, or a websocket URL. The limit bounds each connection attempt,
// not the whole call. A websocket connection never uses the proxy.
boost::asio::awaitable<Result<stream::TransportStream>> connect_to_server(std::string target,
                                                                          uint64_t milliseconds);

}  // namespace qel_common::socket_client
