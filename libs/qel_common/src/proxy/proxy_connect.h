#pragma once
// The framed TCP connection to a server: directly when no proxy is configured, otherwise through
// the configured SOCKS5, HTTP or HTTPS proxy.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "qel_common/src/proxy/proxy_url.h"
#include "qel_common/src/result.h"
#include "qel_common/src/tcp/framed_tcp_stream.h"

namespace qel_common::proxy {

// The proxy server's address: an HTTP(S) host resolved here (blocking), a SOCKS5 one as parsed.
ProxyResult<tcp::Endpoint> resolve_proxy_address(const ParsedProxy& proxy);
// The host text split after its host (a bracketed IPv6 literal ends at its "]", any other host at
// the first ":"), the port after it (the default when missing or unparsable), resolved; "The proxy
// address resolution failed: {}" when the resolver finds nothing.
ProxyResult<tcp::Endpoint> split_host_port(std::string_view text, uint16_t default_port);

// target: "host:port" (a name, an IPv4 address, or an IPv6 address in brackets). local: the
// address every socket of the call is bound to. The limit bounds each step separately.
boost::asio::awaitable<Result<tcp::FramedTcpStream>> connect_via_proxy_or_direct(
    std::string target, std::optional<tcp::Endpoint> local, uint64_t milliseconds);

}  // namespace qel_common::proxy
