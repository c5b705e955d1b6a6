#pragma once
// The watch on the direct-connection state (no proxy, no websocket transport) that starts the
// network probes when a change of the settings flips it.

namespace libkorvel::common {

// Starts the public-IPv6 probe and the NAT-type test when the direct-connection state now
// differs from `previous_direct`, the state noted before the change.
void retest_nat_if_direct_changed(bool previous_direct);

}  // namespace libkorvel::common
