#include "src/ipc/wire/socks_ws_fetch.h"

#include "qel_common/src/config/config_proxy.h"
#include "qel_common/src/config/options.h"
#include "src/ipc/wire/ipc_messages.h"
#include "src/ipc/wire/peer_check.h"

namespace libkorvel::ipc {

namespace {

constexpr uint64_t kTimeLimitMs = 1000;

// The GUI's answer, or none for every failure on the way (which is not told to anybody).
boost::asio::awaitable<std::optional<SocksAndWebsocket>> ask_gui() {
    auto connection = co_await connect_ipc("", kTimeLimitMs);
    if (!connection.ok())
        co_return std::nullopt;
    // Any user can bind a socket at the GUI's path; proxy settings are taken only from a
    // listener that would pass as a peer of the service itself.
    if (!is_trusted_listener(connection->socket().native_handle()))
        co_return std::nullopt;
    Data request = data::SocksWs{std::nullopt};
    auto sent = co_await send_ipc_message(*connection, request);
    if (!sent.ok())
        co_return std::nullopt;
    auto reply = co_await next_ipc_message_timeout(*connection, kTimeLimitMs);
    if (!reply.ok() || !reply->has_value())
        co_return std::nullopt;
    auto* socks_ws = std::get_if<data::SocksWs>(&**reply);
    if (socks_ws == nullptr || !socks_ws->value)
        co_return std::nullopt;
    co_return std::move(socks_ws->value);
}

}  // namespace

boost::asio::awaitable<SocksAndWebsocket> fetch_socks_and_websocket_option() {
    std::optional<SocksAndWebsocket> answer = co_await ask_gui();
    if (!answer) {
        SocksAndWebsocket local(qel_common::config::proxy_settings(),
                                qel_common::config::option_value("allow-websocket"));
        co_return local;
    }
    qel_common::config::store_proxy_settings(answer->first);
    qel_common::config::store_option("allow-websocket", answer->second);
    co_return std::move(*answer);
}

}  // namespace libkorvel::ipc
