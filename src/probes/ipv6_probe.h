#pragma once
// The public-IPv6 probe: whether this machine has a global IPv6 address, first from the source
// address the system picks towards the first STUN server, then from what three STUN servers see.
// The result and the time of the probe stay in memory; the freshness guard keeps probes at least
// an interval apart however often the direct-connection state flips.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qel_common/src/result.h"
#include "src/probes/network_probe_settings.h"
#include "src/probes/stun_client.h"

namespace libkorvel::common {

struct PublicIpv6Cache {
    std::mutex mutex;
    // The address last found, its port set to 0.
    std::optional<boost::asio::ip::udp::endpoint> last_result;
    std::optional<std::chrono::steady_clock::time_point> last_probe_start;
};
PublicIpv6Cache& public_ipv6_cache();

// Not ::, not ::1, not multicast, and inside 2000::/3. An IPv4 address never is.
bool is_public_ipv6(const boost::asio::ip::address& address);

// "[v6]:port" for IPv6, "a.b.c.d:port" for IPv4.
std::string socket_address_text(const boost::asio::ip::udp::endpoint& endpoint);

// The body of the probe thread: a runtime of its own, the probe, and the race to its end.
void ipv6_probe_thread();

// The freshness check and the local check; the STUN race to run on the current runtime, or none
// when a probe started less than the interval ago.
std::optional<boost::asio::awaitable<void>> probe_public_ipv6(const NetworkProbeSettings& settings);

// Races one query per STUN server; the first success is recorded and logged, the others are
// dropped; when all fail, the last failure is logged.
boost::asio::awaitable<void> stun_ipv6_race(NetworkProbeSettings settings);

// One binding request over IPv6 to the server ("host:port"): the server text and the address
// it reports.
boost::asio::awaitable<qel_common::Result<std::pair<std::string, boost::asio::ip::udp::endpoint>>>
stun_ipv6_query(std::string server, StunQuerySettings settings);

}  // namespace libkorvel::common
