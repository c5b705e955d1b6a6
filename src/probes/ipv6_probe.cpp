#include "src/probes/ipv6_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "qel_common/src/io/socket_io.h"
#include "qel_common/src/log.h"
#include "src/probes/rendezvous_connection.h"

namespace libkorvel::common {

constexpr std::string_view LOG_TARGET = "libkorvel::common";

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Result;
using qel_common::io::error_from;
using qel_common::io::kAwait;

namespace {

using QueryResult = Result<std::pair<std::string, udp::endpoint>>;

// The host and the service texts that the resolver takes from a STUN server's "host:port" or
// "[v6]:port": split at the last colon, the port not read here; none without a port.
std::optional<std::pair<std::string, std::string>> resolver_host_and_service(
    const std::string& address) {
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find("]:");
        if (close == std::string::npos)
            return std::nullopt;
        return std::pair(address.substr(1, close - 1), address.substr(close + 2));
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::pair(address.substr(0, colon), address.substr(colon + 1));
}

// The first IPv6 address that the system resolver gives for "host:port", in its order.
Result<udp::endpoint> resolve_ipv6(const std::string& server, asio::io_context& context) {
    auto parts = resolver_host_and_service(server);
    if (!parts)
        return Error(ErrorKind::InvalidInput, "invalid socket address");
    udp::resolver resolver(context);
    boost::system::error_code ec;
    auto answer = resolver.resolve(parts->first, parts->second, ec);
    if (ec)
        return error_from(ec);
    for (const auto& entry : answer)
        if (entry.endpoint().address().is_v6())
            return entry.endpoint();
    return Error(ErrorKind::Other, "Failed to resolve STUN ipv6 server address: " + server);
}

Result<udp::socket> bound_ipv6_socket(asio::io_context& context) {
    auto socket = qel_common::io::open_socket<udp::socket>(context.get_executor(), udp::v6());
    if (!socket.ok())
        return socket;
    boost::system::error_code ec;
    socket->bind(udp::endpoint(udp::v6(), 0), ec);
    if (ec)
        return error_from(ec);
    return socket;
}

// The source address the system would use towards the first STUN server; nothing is sent.
Result<udp::endpoint> local_source_address(const std::string& server) {
    asio::io_context context;
    auto socket = bound_ipv6_socket(context);
    if (!socket.ok())
        return std::move(socket).error();
    auto remote = resolve_ipv6(server, context);
    if (!remote.ok())
        return std::move(remote).error();
    boost::system::error_code ec;
    socket->connect(*remote, ec);
    if (ec)
        return error_from(ec);
    udp::endpoint local = socket->local_endpoint(ec);
    if (ec)
        return error_from(ec);
    return local;
}

void store_result(udp::endpoint address) {
    address.port(0);
    auto& cache = public_ipv6_cache();
    std::lock_guard lock(cache.mutex);
    cache.last_result = address;
}

}  // namespace

PublicIpv6Cache& public_ipv6_cache() {
    static PublicIpv6Cache cache;
    return cache;
}

bool is_public_ipv6(const asio::ip::address& address) {
    if (!address.is_v6())
        return false;
    const auto bytes = address.to_v6().to_bytes();
    return !address.is_unspecified() && !address.is_loopback() && bytes[0] != 0xFF &&
           (bytes[0] & 0xE0) == 0x20;
}

std::string socket_address_text(const udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6())
        return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::optional<awaitable<void>> probe_public_ipv6(const NetworkProbeSettings& settings) {
    {
        auto& cache = public_ipv6_cache();
        std::lock_guard lock(cache.mutex);
        const auto now = std::chrono::steady_clock::now();
        if (cache.last_probe_start && now - *cache.last_probe_start < settings.ipv6_probe_interval)
            return std::nullopt;
        cache.last_probe_start = now;
    }
    const std::string first = settings.stun_servers.empty() ? "" : settings.stun_servers.front();
    auto local = local_source_address(first);
    if (!local.ok()) {
        QLOG_WARN("Failed to bind IPv6 socket: {}", local.error().message());
    } else if (is_public_ipv6(local->address())) {
        udp::endpoint found = *local;
        found.port(0);
        store_result(found);
        QLOG_DEBUG("Found public IPv6 address locally: {}", socket_address_text(found));
    }
    return stun_ipv6_race(settings);
}

namespace {

// The query over a socket the caller holds, so that a race can drop it by cancelling the
// socket's wait.
awaitable<QueryResult> query_on(Result<udp::socket>& socket, std::string server,
                                StunQuerySettings settings) {
    if (!socket.ok())
        co_return socket.error();
    auto executor = co_await asio::this_coro::executor;
    auto& context = static_cast<asio::io_context&>(executor.context());
    auto remote = resolve_ipv6(server, context);
    if (!remote.ok())
        co_return std::move(remote).error();
    auto reported = co_await stun_binding_query(*socket, *remote, std::move(settings));
    if (!reported.ok())
        co_return std::move(reported).error();
    if (!reported->address().is_v6())
        co_return Error(ErrorKind::Other,
                        "STUN server returned non-IPv6 address: " + socket_address_text(*reported));
    co_return std::pair(std::move(server), *reported);
}

}  // namespace

awaitable<QueryResult> stun_ipv6_query(std::string server, StunQuerySettings settings) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = bound_ipv6_socket(static_cast<asio::io_context&>(executor.context()));
    co_return co_await query_on(socket, std::move(server), std::move(settings));
}

awaitable<void> stun_ipv6_race(NetworkProbeSettings settings) {
    auto executor = co_await asio::this_coro::executor;
    auto& context = static_cast<asio::io_context&>(executor.context());
    // Shared by the race and its queries; it goes, sockets and all, with the last of them.
    struct Race {
        Race(const asio::any_io_executor& executor, size_t n)
            : finished(executor, std::chrono::steady_clock::time_point::max()) {
            sockets.reserve(n);
        }
        asio::steady_timer finished;
        std::vector<Result<udp::socket>> sockets;
        std::optional<std::pair<std::string, udp::endpoint>> winner;
        std::optional<Error> last_error;
        size_t failed = 0;
    };
    const size_t n = settings.stun_servers.size();
    auto race = std::make_shared<Race>(executor, n);
    for (size_t i = 0; i < n; ++i)
        race->sockets.push_back(bound_ipv6_socket(context));
    const StunQuerySettings query{settings.stun_time_limit, settings.stun_repeat_interval,
                                  settings.stun_software};
    for (size_t i = 0; i < n; ++i) {
        auto query_task = [](std::shared_ptr<Race> race, size_t i, std::string server,
                             StunQuerySettings query) -> awaitable<void> {
            QueryResult result = co_await query_on(race->sockets[i], std::move(server), query);
            if (race->winner)
                co_return;
            if (result.ok()) {
                race->winner = std::move(result).value();
                // The others are dropped now: their waits end, and they with them.
                for (size_t j = 0; j < race->sockets.size(); ++j)
                    if (j != i && race->sockets[j].ok())
                        race->sockets[j]->cancel();
                race->finished.cancel();
                co_return;
            }
            race->last_error = std::move(result).error();
            if (++race->failed == race->sockets.size())
                race->finished.cancel();
        };
        asio::co_spawn(executor, query_task(race, i, settings.stun_servers[i], query),
                       asio::detached);
    }
    // A query may end before it first waits (co_spawn starts it inline), so the race may be
    // over already.
    if (!race->winner && race->failed < n)
        co_await race->finished.async_wait(kAwait);

    if (race->winner) {
        auto [server, address] = std::move(*race->winner);
        address.port(0);
        store_result(address);
        QLOG_DEBUG("Found public IPv6 address via STUN server {}: {}", server,
                   socket_address_text(address));
        co_return;
    }
    QLOG_ERROR("Failed to get public IPv6 address: {}",
               race->last_error ? race->last_error->message() : std::string("no STUN server"));
}

void ipv6_probe_thread() {
    const NetworkProbeSettings settings = network_probe_settings();
    asio::io_context context(1);
    auto race = probe_public_ipv6(settings);
    if (!race)
        return;
    asio::co_spawn(context, std::move(*race), asio::detached);
    context.run();
}

}  // namespace libkorvel::common
