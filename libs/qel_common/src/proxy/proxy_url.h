#pragma once
// The configured proxy as a URL, read into the kind of proxy with its address and credentials,
// and the texts derived from it: the proxy's address, the TLS name, where a tunnel leads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qel_common/src/proxy/proxy_error.h"
#include "qel_common/src/tcp/byte_stream.h"
#include "qel_common/src/url/url.h"

namespace qel_common::proxy {

struct ProxyAuth {
    std::string username;
    std::string password;
    friend bool operator==(const ProxyAuth&, const ProxyAuth&) = default;
};

struct HttpProxy {
    std::string host;  // host, and ":port" only when it is not the scheme's default
    std::optional<ProxyAuth> auth;
    friend bool operator==(const HttpProxy&, const HttpProxy&) = default;
};
struct HttpsProxy {
    std::string host;
    std::optional<ProxyAuth> auth;
    friend bool operator==(const HttpsProxy&, const HttpsProxy&) = default;
};
struct Socks5Proxy {
    tcp::Endpoint address;  // already resolved
    std::optional<ProxyAuth> auth;
    friend bool operator==(const Socks5Proxy&, const Socks5Proxy&) = default;
};

using ProxyScheme = std::variant<HttpProxy, HttpsProxy, Socks5Proxy>;

struct ParsedProxy {
    ProxyScheme scheme;
    // The limit each step of a proxied connection gets for itself.
    uint64_t timeout_ms = 0;
};

// Where a tunnel leads: an IP socket address, or a domain name with its port.
struct DomainTarget {
    std::string domain;
    uint16_t port = 0;
    friend bool operator==(const DomainTarget&, const DomainTarget&) = default;
};
using TargetAddress = std::variant<tcp::Endpoint, DomainTarget>;

// One URL parse that requires a host: "The url parse error: {}" when the text is no URL, "The
// url is error: {}" with the URL's text (user information hidden) when it has no host.
ProxyResult<url::Url> parse_url_with_host(std::string_view text);

// Reads the configured proxy. A text that is no URL is tried once more as "socks5://" + text, so
// 127.0.0.1:1080 and proxyhost name SOCKS5 proxies. A SOCKS5 host is resolved here, blocking.
ProxyResult<ParsedProxy> parse_proxy_url(std::string_view url, uint64_t timeout_ms);

// Replaces the credentials of any kind of proxy.
void set_proxy_auth(ParsedProxy& proxy, std::string username, std::string password);
const std::optional<ProxyAuth>& proxy_auth(const ProxyScheme& scheme);

// An HTTP or HTTPS proxy's host text taken apart: the host (an IPv6 literal without its brackets)
// and the text after the ":" that follows it, none when no ":" follows. A host in brackets ends at
// its "]", any other at the first ":".
struct HostAndPortText {
    std::string_view host;
    std::optional<std::string_view> port;
};
HostAndPortText split_host_text(std::string_view text);

// The host text unchanged when it names a port, else with ":" and the port added.
std::string host_with_default_port(std::string_view host, uint16_t port);
// host:port of the proxy with the default port filled in; 1.2.3.4:1080 or [::1]:1080 for SOCKS5.
std::string proxy_address_text(const ProxyScheme& scheme);
// The name presented to the proxy in a TLS handshake.
std::string proxy_tls_domain(const ProxyScheme& scheme);

// The target as the CONNECT request writes it: an IPv6 address in brackets.
std::pair<std::string, uint16_t> target_host_and_port(const TargetAddress& target);
// A socket address text becomes that address; any other text is split at its last ":" into a
// domain and a decimal port. A text holding a control character is refused whole. Errors: "invalid
// address format", "invalid port value", "overlong domain".
Result<TargetAddress> target_address_from_text(std::string_view text);

// The text with the user information before the last at-sign hidden, so that an error or a log
// line carrying a proxy URL never shows its password.
std::string redact_user_info(std::string_view text);

}  // namespace qel_common::proxy
