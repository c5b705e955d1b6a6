#include "src/probes/latency_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/run_to_completion.h"
#include "qel_common/src/socket_client/address_text.h"

namespace libkorvel::common {

namespace asio = boost::asio;
namespace cfg = qel_common::config;
using asio::awaitable;

awaitable<void> latency_probe(std::string server, NetworkProbeSettings settings) {
    const auto start = std::chrono::steady_clock::now();
    const std::string address = qel_common::socket_client::with_default_port(server);
    // Closed at once: only the connection is measured.
    auto connected = co_await settings.connect_server(address, settings.rendezvous_time_limit_ms);
    if (!connected.ok()) {
        cfg::record_server_latency(server, -1);
        co_return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    const int64_t latency =
        elapsed.count() < 0 ? 0 : seconds.count() * 1000000 + rest.count() / 1000;
    cfg::record_server_latency(server, latency);
}

namespace {

// The probes of one test: the list, the next one to start and how many have not ended.
struct LatencyProbes {
    LatencyProbes(const asio::any_io_executor& executor, std::vector<std::string> list,
                  NetworkProbeSettings probe_settings)
        : executor(executor),
          all_done(executor, std::chrono::steady_clock::time_point::max()),
          servers(std::move(list)),
          settings(std::move(probe_settings)),
          left(servers.size()) {}
    asio::any_io_executor executor;
    asio::steady_timer all_done;
    std::vector<std::string> servers;
    NetworkProbeSettings settings;
    size_t next = 0;
    size_t left;
};

// Starts the next probe; when it ends, the one after it starts in its place (posted, so that
// probes that end at once do not nest).
void start_next_probe(const std::shared_ptr<LatencyProbes>& probes) {
    if (probes->next == probes->servers.size())
        return;
    const std::string& server = probes->servers[probes->next++];
    asio::co_spawn(probes->executor, latency_probe(server, probes->settings),
                   [probes](std::exception_ptr) {
                       if (--probes->left == 0)
                           probes->all_done.cancel();
                       else
                           asio::post(probes->executor, [probes] { start_next_probe(probes); });
                   });
}

}  // namespace

awaitable<void> test_rendezvous_latencies(NetworkProbeSettings settings) {
    const std::vector<std::string> servers = cfg::rendezvous_server_list();
    if (servers.size() < 2)
        co_return;
    // Every probe runs as its own task, at most kMaxProbesInFlight at once, so a long list cannot
    // take every descriptor of the process. The test waits until the last one has ended, whatever
    // became of it.
    auto probes = std::make_shared<LatencyProbes>(co_await asio::this_coro::executor, servers,
                                                  std::move(settings));
    for (size_t i = 0; i < kMaxProbesInFlight && i < servers.size(); ++i)
        start_next_probe(probes);
    // A probe may end before it first waits (co_spawn starts it inline).
    if (probes->left > 0)
        co_await probes->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    cfg::clear_server_latencies();
}

void latency_test_thread() {
    qel_common::run_to_completion(test_rendezvous_latencies(network_probe_settings()));
}

void start_latency_test_thread() {
    try {
        std::thread(latency_test_thread).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace libkorvel::common
