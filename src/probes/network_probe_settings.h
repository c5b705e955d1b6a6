#pragma once
// What the network probes take from the build and from time: the STUN servers and SOFTWARE text,
// the time limits, the freshness of the IPv6 probe, the back-off sleep of the NAT test and the
// way to a rendezvous server. The service runs with the defaults; a test replaces them in
// process to steer time and peers.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qel_common/src/result.h"
#include "src/probes/rendezvous_connection.h"

namespace libkorvel::common {

// Opens a connection to a server as the latency test measures it (a websocket connection when
// that transport is on, through the proxy when one is configured) and closes it at once.
using ServerConnector = std::function<boost::asio::awaitable<qel_common::Result<void>>(
    std::string target, uint64_t limit_ms)>;

struct NetworkProbeSettings {
    // Three texts of the form host, colon, port.
    std::vector<std::string> stun_servers;
    std::string stun_software;
    std::chrono::milliseconds stun_time_limit{10000};
    std::chrono::milliseconds stun_repeat_interval{1000};
    // A probe started sooner than this after the previous one does nothing.
    std::chrono::milliseconds ipv6_probe_interval{60000};
    // Each rendezvous connection and each wait for a rendezvous message.
    uint64_t rendezvous_time_limit_ms = 18000;
    // The NAT test's sleep between attempts; a blocking sleep of its thread.
    std::function<void(std::chrono::seconds)> sleep_between_attempts;
    RendezvousConnector connect;
    ServerConnector connect_server;
    // Asks the GUI for its proxy settings and stores what it answers; the NAT test runs it
    // first. Handed in by the service, which owns the GUI's socket; none asks nobody.
    std::function<void()> ask_gui_for_proxy;
};

NetworkProbeSettings default_network_probe_settings();

// A copy of the settings in force; a thread takes one when it starts.
NetworkProbeSettings network_probe_settings();
void set_network_probe_settings(NetworkProbeSettings settings);
// Sets only the GUI query of the settings in force.
void use_gui_proxy_query(std::function<void()> query);

}  // namespace libkorvel::common
