#pragma once
// The socket factory of every outgoing TCP connection, the resolver the connections use, and a
// connect under a time limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "qel_common/src/result.h"
#include "qel_common/src/tcp/byte_stream.h"

namespace qel_common::tcp {

// A TCP socket of the local address's family, close-on-exec and non-blocking, with SO_REUSEPORT
// and SO_REUSEADDR set (failures to set them are ignored), bound to the local address; so a second
// connection may start from the local port of a first one.
Result<Socket> new_socket(const boost::asio::any_io_executor& executor, const Endpoint& local);

// Connects the socket within the deadline; "deadline has elapsed" when it passes first.
boost::asio::awaitable<Result<void>> connect_socket(Socket& socket, const Endpoint& to,
                                                    io::Deadline deadline);

// Name resolution: the addresses of a host and port in the resolver's order. The system resolver
// (getaddrinfo) unless a test installs its own.
using Resolver =
    std::function<Result<std::vector<Endpoint>>(const std::string& host, uint16_t port)>;
Result<std::vector<Endpoint>> resolve_blocking(const std::string& host, uint16_t port);
// Runs the resolver on a thread of its own, so the calling task does not block and lookups do not
// queue behind each other. A task cancelled while it waits (a time limit that wins a race) goes
// on at once; the lookup's late answer is dropped.
boost::asio::awaitable<Result<std::vector<Endpoint>>> resolve_async(std::string host,
                                                                    uint16_t port);
// For tests: replaces the resolver (an empty function restores the system's). Returns the old one.
Resolver replace_resolver(Resolver resolver);

// The port of a host:port text: decimal digits only, 0 to 65535 (no sign, no space). The one rule
// of every place that connects to such a text; the address helpers keep their own.
std::optional<uint16_t> parse_port_number(std::string_view text);

// Whether the text holds a byte below 0x20 or 0x7F: such a target (from a server's list, say) must
// never reach a request line, a header or a resolver.
bool has_control_byte(std::string_view text);

// A text that reads as a numeric socket address: 10.1.2.3:21116 or [2001:db8::1]:21116. A host
// holding a NUL byte is no address (a C-string parser would stop there).
std::optional<Endpoint> parse_socket_address(std::string_view text);
// The standard text form of a socket address: 1.2.3.4:1080, [::1]:1080.
std::string endpoint_text(const Endpoint& endpoint);

}  // namespace qel_common::tcp
