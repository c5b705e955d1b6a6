#pragma once
// Server address texts: the default port, a neighbouring port, the host and port of an address,
// and the websocket URL of a server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel_common::socket_client {

inline constexpr int64_t kDefaultRendezvousPort = 21116;

// Whole-text matches of the IPv6 address pattern (bare, or bracketed with a port) and of the
// IPv4 pattern (with an optional port).
bool matches_ipv6_pattern(std::string_view text);
bool matches_ipv4_pattern(std::string_view text);

// A bare IPv6 address becomes [address]:21116; any other text without ":" gets ":21116".
std::string with_default_port(std::string_view address);

// The address with its port plus the offset. Ports are positive 32-bit numbers; the sum is taken
// in 64 bits, so a port near 2^31 yields a larger number instead of overflowing. Texts without
// exactly one port (or with a bare IPv6 address) are returned unchanged.
std::string offset_port(std::string_view address, int32_t offset);

// Host and port (a positive 32-bit number, no upper bound) of an address text; a bracketed IPv6
// host keeps its brackets.
std::optional<std::pair<std::string, int32_t>> split_host_and_port(std::string_view text);

// The websocket URL of a server address when "allow-websocket" is exactly "Y"; the target
// unchanged otherwise, and for targets that are already websocket URLs or carry no port.
std::string websocket_endpoint(std::string_view target);

}  // namespace qel_common::socket_client
