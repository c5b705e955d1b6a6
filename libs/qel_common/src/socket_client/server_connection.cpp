/*
 * Picks the transport by the form of the rewritten address: a websocket URL goes to the websocket
 * client, anything else to a framed TCP connection, and either result is wrapped in one
 * TransportStream.
 */
#include "qel_common/src/socket_client/server_connection.h"

namespace qel_common::socket_client {

using boost::asio::awaitable;

awaitable<Result<stream::TransportStream>> connect_to_server(std::string target,
                                                             uint64_t milliseconds) {
    const std::string endpoint = websocket_endpoint(target);
    if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) {
        auto ws = co_await websocket::connect_websocket(endpoint, milliseconds);
        if (!ws.ok())
            co_return std::move(ws).error();
        co_return stream::TransportStream(std::move(ws).value());
    }
    // The endpoint is a separate string, so the target can be given away here.
    auto framed =
        co_await proxy::connect_via_proxy_or_direct(std::move(target), std::nullopt, milliseconds);
    if (!framed.ok())
        co_return std::move(framed).error();
    co_return stream::TransportStream(std::move(framed).value());
}

}  // namespace qel_common::socket_client
