#pragma once
// The watch on the direct-connection state (no proxy, no websocket transport) that starts the
// network probes when a change of the settings flips it, and the NAT-type test: two connections
// to the rendezvous server, on its port and the port below, from one local port, and a
// comparison of the public ports the server saw.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "qel_common/src/result.h"
#include "src/probes/network_probe_settings.h"
#include "src/probes/rendezvous_connection.h"
#include "src/rendezvous/envelope.h"

namespace libkorvel::common {

// Starts the public-IPv6 probe and the NAT-type test when the direct-connection state now
// differs from `previous_direct`, the state noted before the change.
void retest_nat_if_direct_changed(bool previous_direct);

// Creates the two detached probe threads: the IPv6 probe, then the NAT test.
void start_network_tests();

// True while a NAT-test thread works; a second one finds it set and ends at once.
std::atomic<bool>& nat_test_running();

// The body of the NAT-test thread: tries until a type is known, with a growing pause.
void nat_test_thread();

// One attempt: true when a type was determined and stored; false when the exchange gave no two
// usable ports; an error when a connection or a send failed.
boost::asio::awaitable<qel_common::Result<bool>> test_nat_type_once(NetworkProbeSettings settings);

// The next rendezvous message within the limit (none: the settings' limit, 18000 ms by
// default). None on a time-out, the end of the stream, a read error or a frame that does not
// decode; one envelope of field 25 is read over, a second one in a row gives none.
boost::asio::awaitable<std::optional<rendezvous::RendezvousEnvelope>>
next_rendezvous_message_timeout(RendezvousStream& stream, std::optional<uint64_t> limit_ms);

// The readable form of an elapsed time in the NAT result line: "12.345ms", "1.5s".
std::string readable_duration(std::chrono::nanoseconds elapsed);

}  // namespace libkorvel::common
