#include "qel_common/src/proxy/proxy_url.h"

#include <fmt/format.h>

#include "qel_common/src/tcp/socket_factory.h"

namespace qel_common::proxy {

std::string redact_user_info(std::string_view text) {
    const size_t at = text.rfind('@');
    if (at == std::string_view::npos)
        return std::string(text);
    // A scheme before the at-sign stays readable up to and including its "://". Without one the
    // hiding starts at the beginning, so u:p@h becomes ***@h.
    size_t start = text.find("://");
    start = (start == std::string_view::npos || start > at) ? 0 : start + 3;
    return fmt::format("{}***{}", text.substr(0, start), text.substr(at));
}

namespace {

ProxyResult<url::Url> require_host(std::variant<url::Url, url::ParseError> parsed) {
    if (const auto* error = std::get_if<url::ParseError>(&parsed))
        return ProxyError::url_parse(std::string(url::error_text(*error)));
    auto& result = std::get<url::Url>(parsed);
    // A text can parse as a URL and still name no host. The URL is redacted first, so that
    // credentials in it stay out of the message.
    if (!result.host || result.host->kind == url::HostKind::Empty)
        return ProxyError::url_bad_scheme(redact_user_info(result.href()));
    return std::move(result);
}

}  // namespace

ProxyResult<url::Url> parse_url_with_host(std::string_view text) {
    return require_host(url::parse(text));
}

ProxyResult<ParsedProxy> parse_proxy_url(std::string_view text, uint64_t timeout_ms) {
    // Only a text without a scheme is tried again as a SOCKS5 address: one whose scheme is there
    // but whose rest fails keeps its own error instead of naming a SOCKS5 host after the scheme.
    auto first = url::parse(text);
    // Points into first, so it has to be read before first is moved from below.
    const auto* first_error = std::get_if<url::ParseError>(&first);
    auto parsed = first_error && *first_error == url::ParseError::MissingScheme
                      ? parse_url_with_host(fmt::format("socks5://{}", text))
                      : require_host(std::move(first));
    if (auto* error = std::get_if<ProxyError>(&parsed))
        return *error;
    const url::Url& url = std::get<url::Url>(parsed);
    const url::Host& host = *url.host;

    ParsedProxy proxy{HttpProxy{}, timeout_ms};
    if (url.scheme == "http" || url.scheme == "https") {
        // The parser has already dropped the scheme's default port.
        std::string address = host.text;
        if (url.port)
            address += fmt::format(":{}", *url.port);
        if (url.scheme == "http")
            proxy.scheme = HttpProxy{std::move(address), std::nullopt};
        else
            proxy.scheme = HttpsProxy{std::move(address), std::nullopt};
    } else if (url.scheme == "socks5") {
        // A SOCKS5 URL without a port gets 1080, the usual port of that protocol.
        const uint16_t socks_port = url.port.value_or(1080);
        tcp::Endpoint address;
        if (host.kind == url::HostKind::Ipv6) {
            boost::asio::ip::address_v6::bytes_type bytes;
            // Each 16-bit group is stored high byte first: 0x2001 in group 0 gives bytes[0] = 0x20
            // and bytes[1] = 0x01.
            for (size_t i = 0; i < 8; ++i) {
                bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
                bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xFF);
            }
            address = tcp::Endpoint(boost::asio::ip::address_v6(bytes), socks_port);
        } else {
            auto resolved = tcp::resolve_blocking(host.text, socks_port);
            if (!resolved.ok())
                return ProxyError::io(std::move(resolved).error());
            // A successful lookup may still hold no address, and front() on an empty list is
            // undefined. Only the first address found is used.
            if (resolved->empty())
                return ProxyError::url_parse("empty host");
            address = resolved->front();
        }
        proxy.scheme = Socks5Proxy{address, std::nullopt};
    } else {
        return ProxyError::url_bad_scheme(url.scheme);
    }
    // This comes after the scheme is chosen, because the credentials live inside the variant's
    // active alternative and assigning a new one would drop them.
    if (url.password_given)
        set_proxy_auth(proxy, url.username, url.password);
    return proxy;
}

void set_proxy_auth(ParsedProxy& proxy, std::string username, std::string password) {
    std::visit(
        [&](auto& scheme) {
            scheme.auth = ProxyAuth{std::move(username), std::move(password)};
        },
        proxy.scheme);
}

// The reference points into scheme, so it is valid only while scheme lives and keeps the same
// alternative.
const std::optional<ProxyAuth>& proxy_auth(const ProxyScheme& scheme) {
    return std::visit([](const auto& s) -> const std::optional<ProxyAuth>& { return s.auth; },
                      scheme);
}

HostAndPortText split_host_text(std::string_view text) {
    if (text.starts_with('[')) {
        if (const size_t close = text.find(']'); close != std::string_view::npos) {
            const std::string_view rest = text.substr(close + 1);
            return {text.substr(1, close - 1),
                    rest.starts_with(':') ? std::optional(rest.substr(1)) : std::nullopt};
        }
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string host_with_default_port(std::string_view host, uint16_t port) {
    if (split_host_text(host).port)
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
    // An IP literal goes without brackets: the TLS client then sends no server name and checks
    // the certificate against the address.
    return std::string(split_host_text(host).host);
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
    // A SOCKS5 connect request stores the domain's length in one byte, so 255 is the most it can
    // carry.
    if (domain.size() > 255)
        return Error(ErrorKind::InvalidInput, "overlong domain");
    return TargetAddress{DomainTarget{std::string(domain), *port}};
}

}  // namespace qel_common::proxy
