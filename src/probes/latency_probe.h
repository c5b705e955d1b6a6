#pragma once
// The latency test of the configured rendezvous servers: one connection per server, up to
// kMaxProbesInFlight at the same time, each timed; the configuration keeps the fastest one that
// answered.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "src/probes/network_probe_settings.h"

namespace libkorvel::common {

// The body of the thread that one test request starts: measures every configured server and lets
// the configuration keep the fastest.
void latency_test_thread();

// Starts one detached thread running the latency test and returns at once.
void start_latency_test_thread();

// The whole test on the current runtime: nothing with fewer than two servers; otherwise one probe
// per server, and the latency table emptied once all have finished.
boost::asio::awaitable<void> test_rendezvous_latencies(NetworkProbeSettings settings);
// How many probes of one test hold a connection at once; the others wait their turn.
inline constexpr size_t kMaxProbesInFlight = 64;

// Connects to one server (the port 21116 added when it has none) and records the time it took in
// microseconds under the text as listed, or -1 when the connection failed.
boost::asio::awaitable<void> latency_probe(std::string server, NetworkProbeSettings settings);

}  // namespace libkorvel::common
