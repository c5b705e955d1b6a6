#include "qel_common/src/proxy/proxy_url.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "qel_common/src/tcp/socket_factory.h"

namespace qel_common::proxy {

namespace urls = boost::urls;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The URL's text as the parser writes it: the scheme in lower case, the rest as given.
std::string normalized_text(const urls::url_view& url) {
    std::string text(url.buffer());
    if (url.has_scheme()) {
        const std::string scheme = lower(url.scheme());
        text.replace(0, scheme.size(), scheme);
    }
    return text;
}

// The host as the parser writes it: names in lower case, an IPv6 literal in brackets and in its
// compressed form.
std::string host_text(const urls::url_view& url) {
    switch (url.host_type()) {
        case urls::host_type::ipv4:
            return url.host_ipv4_address().to_string();
        case urls::host_type::ipv6:
            return "[" + url.host_ipv6_address().to_string() + "]";
        default:
            return lower(url.encoded_host());
    }
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    return std::nullopt;
}

// The port a URL names, none when it names none; "invalid port number" past 65535.
ProxyResult<std::optional<uint16_t>> url_port(const urls::url_view& url) {
    if (!url.has_port() || url.port().empty())
        return std::optional<uint16_t>{};
    const std::string_view text = url.port();
    uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535)
            return ProxyError::url_parse("invalid port number");
    }
    return std::optional<uint16_t>{static_cast<uint16_t>(value)};
}

}  // namespace

std::string redact_user_info(std::string_view text) {
    const size_t at = text.rfind('@');
    if (at == std::string_view::npos)
        return std::string(text);
    size_t start = text.find("://");
    start = (start == std::string_view::npos || start > at) ? 0 : start + 3;
    return fmt::format("{}***{}", text.substr(0, start), text.substr(at));
}

ProxyResult<urls::url> parse_url_with_host(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed)
        return ProxyError::url_parse(parsed.error().message());
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return ProxyError::url_bad_scheme(redact_user_info(normalized_text(*parsed)));
    return urls::url(*parsed);
}

ProxyResult<ParsedProxy> parse_proxy_url(std::string_view text, uint64_t timeout_ms) {
    auto parsed = parse_url_with_host(text);
    if (auto* error = std::get_if<ProxyError>(&parsed);
        error && error->kind() == ProxyError::Kind::UrlParseScheme) {
        parsed = parse_url_with_host(fmt::format("socks5://{}", text));
    }
    if (auto* error = std::get_if<ProxyError>(&parsed))
        return *error;
    const urls::url& url = std::get<urls::url>(parsed);
    auto port = url_port(url);
    if (auto* error = std::get_if<ProxyError>(&port))
        return *error;
    const std::optional<uint16_t> named_port = std::get<std::optional<uint16_t>>(port);

    const std::string scheme = lower(url.scheme());
    ParsedProxy proxy{HttpProxy{}, timeout_ms};
    if (scheme == "http" || scheme == "https") {
        std::string host = host_text(url);
        if (named_port && named_port != default_port(scheme))
            host += fmt::format(":{}", *named_port);
        if (scheme == "http")
            proxy.scheme = HttpProxy{std::move(host), std::nullopt};
        else
            proxy.scheme = HttpsProxy{std::move(host), std::nullopt};
    } else if (scheme == "socks5") {
        const uint16_t socks_port = named_port.value_or(1080);
        tcp::Endpoint address;
        if (url.host_type() == urls::host_type::ipv6) {
            address = tcp::Endpoint(
                boost::asio::ip::make_address_v6(url.host_ipv6_address().to_string()), socks_port);
        } else {
            auto resolved = tcp::resolve_blocking(std::string(url.encoded_host()), socks_port);
            if (!resolved.ok())
                return ProxyError::io(std::move(resolved).error());
            if (resolved->empty())
                return ProxyError::url_parse("empty host");
            address = resolved->front();
        }
        proxy.scheme = Socks5Proxy{address, std::nullopt};
    } else {
        return ProxyError::url_bad_scheme(scheme);
    }
    if (url.has_password())
        set_proxy_auth(proxy, std::string(url.encoded_user()), std::string(url.encoded_password()));
    return proxy;
}

void set_proxy_auth(ParsedProxy& proxy, std::string username, std::string password) {
    std::visit(
        [&](auto& scheme) {
            scheme.auth = ProxyAuth{std::move(username), std::move(password)};
        },
        proxy.scheme);
}

const std::optional<ProxyAuth>& proxy_auth(const ProxyScheme& scheme) {
    return std::visit([](const auto& s) -> const std::optional<ProxyAuth>& { return s.auth; },
                      scheme);
}

std::string host_with_default_port(std::string_view host, uint16_t port) {
    if (host.find(':') != std::string_view::npos)
        return std::string(host);
    return fmt::format("{}:{}", host, port);
}

std::string proxy_address_text(const ProxyScheme& scheme) {
    if (auto* http = std::get_if<HttpProxy>(&scheme))
        return host_with_default_port(http->host, 80);
    if (auto* https = std::get_if<HttpsProxy>(&scheme))
        return host_with_default_port(https->host, 443);
    return tcp::endpoint_text(std::get<Socks5Proxy>(scheme).address);
}

std::string proxy_tls_domain(const ProxyScheme& scheme) {
    if (auto* socks = std::get_if<Socks5Proxy>(&scheme))
        return socks->address.address().to_string();
    const std::string& host = std::holds_alternative<HttpProxy>(scheme)
                                  ? std::get<HttpProxy>(scheme).host
                                  : std::get<HttpsProxy>(scheme).host;
    return host.substr(0, host.find(':'));
}

std::pair<std::string, uint16_t> target_host_and_port(const TargetAddress& target) {
    if (auto* domain = std::get_if<DomainTarget>(&target))
        return {domain->domain, domain->port};
    const auto& endpoint = std::get<tcp::Endpoint>(target);
    if (endpoint.address().is_v6())
        return {"[" + endpoint.address().to_string() + "]", endpoint.port()};
    return {endpoint.address().to_string(), endpoint.port()};
}

Result<TargetAddress> target_address_from_text(std::string_view text) {
    if (tcp::has_control_byte(text))
        return Error(ErrorKind::InvalidInput, "invalid address format");
    if (auto endpoint = tcp::parse_socket_address(text))
        return TargetAddress{*endpoint};
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return Error(ErrorKind::InvalidInput, "invalid address format");
    auto port = tcp::parse_port_number(text.substr(colon + 1));
    if (!port)
        return Error(ErrorKind::InvalidInput, "invalid port value");
    const std::string_view domain = text.substr(0, colon);
    if (domain.size() > 255)
        return Error(ErrorKind::InvalidInput, "overlong domain");
    return TargetAddress{DomainTarget{std::string(domain), *port}};
}

}  // namespace qel_common::proxy
