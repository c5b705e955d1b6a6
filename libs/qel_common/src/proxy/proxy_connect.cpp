#include "qel_common/src/proxy/proxy_connect.h"
#include "qel_common/src/run_on_own_thread.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/this_coro.hpp>

#include "qel_common/src/config/config_proxy.h"
#include "qel_common/src/log.h"
#include "qel_common/src/proxy/http_connect.h"
#include "qel_common/src/proxy/proxy_url.h"
#include "qel_common/src/proxy/socks5.h"
#include "qel_common/src/tcp/socket_factory.h"
#include "qel_common/src/tls/native_tls.h"
#include "qel_common/src/tls/tls_caches.h"
#include "qel_common/src/tls/tls_stream.h"
#include "qel_common/src/verifier/client_tls_config.h"

namespace qel_common::proxy {

constexpr std::string_view LOG_TARGET = "qel_common::proxy";

namespace asio = boost::asio;
using asio::awaitable;
using tcp::ByteStream;
using tcp::Endpoint;
using tls::TlsType;

namespace {

using StreamResult = ProxyResult<std::unique_ptr<ByteStream>>;

// A passed time limit is reported as itself, not as an I/O error of the proxy layer.
Error to_transport_error(const ProxyError& error) {
    if (const Error* io = error.io_error(); io && io::is_deadline_elapsed(*io))
        return *io;
    return error.to_error();
}

bool timed_out(const StreamResult& result) {
    const auto* error = std::get_if<ProxyError>(&result);
    return error && error->io_error() && io::is_deadline_elapsed(*error->io_error());
}

}  // namespace

ProxyResult<Endpoint> split_host_port(std::string_view text, uint16_t default_port) {
    const auto [host, port_text] = split_host_text(text);
    uint16_t port = default_port;
    if (port_text) {
        // The proxy host's own rule: one leading "+" is allowed before the digits.
        std::string_view digits = *port_text;
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        port = tcp::parse_port_number(digits).value_or(default_port);
    }
    auto resolved = tcp::resolve_blocking(std::string(host), port);
    if (!resolved.ok())
        return ProxyError::io(std::move(resolved).error());
    if (resolved->empty())
        return ProxyError::address_resolution(std::string(text));
    return resolved->front();
}

ProxyResult<Endpoint> resolve_proxy_address(const ParsedProxy& proxy) {
    QLOG_TRACE("Resolving socket address");
    if (auto* http = std::get_if<HttpProxy>(&proxy.scheme))
        return split_host_port(http->host, 80);
    if (auto* https = std::get_if<HttpsProxy>(&proxy.scheme))
        return split_host_port(https->host, 443);
    // The two other schemes have returned by now, so this get cannot throw. A SOCKS5 proxy already
    // carries its resolved address.
    return std::get<Socks5Proxy>(proxy.scheme).address;
}

namespace {

awaitable<Result<std::unique_ptr<ByteStream>>> connect_proxy_server(const Endpoint& local,
                                                                    const Endpoint& address,
                                                                    const ParsedProxy& proxy) {
    const auto executor = co_await asio::this_coro::executor;
    auto socket = tcp::new_socket(executor, local);
    if (!socket.ok())
        co_return std::move(socket).error();
    auto connected =
        co_await tcp::connect_socket(*socket, address, io::deadline_after(proxy.timeout_ms));
    if (!connected.ok())
        co_return std::move(connected).error();
    const int one = 1;
    (void)::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    co_return std::unique_ptr<ByteStream>(
        std::make_unique<tcp::TcpByteStream>(std::move(socket).value()));
}

// A valid DNS name as the TLS client requires one: labels of letters, digits and hyphens, none
// empty or longer than 63 bytes, no hyphen at either end, 253 bytes at most.
bool is_valid_dns_name(std::string_view name) {
    // One final dot, the root of a fully qualified name, is allowed: "proxy.example." is checked
    // as "proxy.example", and "." alone becomes empty and fails.
    if (name.ends_with('.'))
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    // The comparison includes size() so that an empty last label is seen: "a.." loses one dot, and
    // the pass with start at 2 rejects it. After a proper last label start is size() + 1, which
    // ends the loop.
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label) {
            // The underscore is accepted besides letters, digits and hyphens.
            if (!std::isalnum(c) && c != '-' && c != '_')
                return false;
        }
        start = end + 1;
    }
    return true;
}

// What each attempt needs to reconnect and repeat the handshake. The proxy and the target are
// borrowed, so their owner must outlive every coroutine that uses the chain; url is the key of the
// TLS choice cache.
struct HttpsChain {
    Endpoint local;
    Endpoint proxy_address;
    const ParsedProxy& proxy;
    const TargetAddress& target;
    std::string url;
};

// TLS to the proxy with one configuration, then the CONNECT exchange, all within a fresh limit.
awaitable<StreamResult> tls_connect_exchange(std::unique_ptr<ByteStream> stream,
                                             tls::SharedTlsConfig config, const HttpsChain& chain,
                                             bool native) {
    tls::count_tls_attempt();
    const auto deadline = io::deadline_after(chain.proxy.timeout_ms);
    const std::string name = proxy_tls_domain(chain.proxy.scheme);
    auto session =
        co_await tls::TlsByteStream::handshake(std::move(stream), config, name, deadline);
    if (!session.ok()) {
        if (io::is_deadline_elapsed(session.error()) || !native)
            co_return ProxyError::io(std::move(session).error());
        co_return ProxyError::native_tls(session.error().message());
    }
    co_return co_await http_connect_handshake(std::move(session).value(), chain.proxy.scheme,
                                              chain.target, deadline);
}

awaitable<StreamResult> https_proxy_native_tls(std::unique_ptr<ByteStream> stream,
                                               const HttpsChain& chain, bool accept_invalid) {
    auto config = tls::native_tls_config(accept_invalid);
    if (!config.ok())
        co_return ProxyError::native_tls(config.error().message());
    auto result = co_await tls_connect_exchange(std::move(stream), *config, chain, true);
    // Recorded only after the CONNECT exchange has succeeded too; a TLS session whose CONNECT the
    // proxy refused leaves the cache as it was.
    if (std::holds_alternative<std::unique_ptr<ByteStream>>(result))
        tls::record_tls_choice(chain.url, TlsType::NativeTls, accept_invalid);
    co_return result;
}

awaitable<StreamResult> builtin_tls_attempt(std::unique_ptr<ByteStream> stream,
                                            const HttpsChain& chain, bool accept_invalid) {
    const std::string name = proxy_tls_domain(chain.proxy.scheme);
    // Only the error code matters: a name that parses as an IP address skips the DNS check.
    boost::system::error_code ec;
    (void)asio::ip::make_address(name, ec);
    if (ec && !is_valid_dns_name(name))
        co_return ProxyError::address_resolution("invalid dns name");
    // Built off the runtime: other connections go on meanwhile.
    std::function<Result<tls::SharedTlsConfig>()> build = [accept_invalid] {
        return verifier::client_tls_config(accept_invalid);
    };
    auto config = co_await run_on_own_thread(std::move(build));
    if (!config.ok())
        co_return ProxyError::io(std::move(config).error());
    co_return co_await tls_connect_exchange(std::move(stream), *config, chain, false);
}

// The HTTPS proxy's chain of attempts: the built-in client verifying, then accepting invalid
// certificates when the fallback allows it, then the platform's implementation; each fallback on
// a connection of its own.
awaitable<Result<std::unique_ptr<ByteStream>>> https_proxy_chain(
    std::unique_ptr<ByteStream> first, const HttpsChain& chain, bool tls_type_cached,
    std::optional<bool> accept_invalid, std::optional<bool> initial_accept_invalid) {
    std::unique_ptr<ByteStream> stream = std::move(first);
    for (;;) {
        if (!stream) {
            auto connected =
                co_await connect_proxy_server(chain.local, chain.proxy_address, chain.proxy);
            if (!connected.ok())
                co_return std::move(connected).error();
            stream = std::move(connected).value();
        }
        const bool flag = accept_invalid.value_or(false);
        auto result = co_await builtin_tls_attempt(std::move(stream), chain, flag);
        if (auto* tunnel = std::get_if<std::unique_ptr<ByteStream>>(&result)) {
            tls::record_tls_choice(chain.url, TlsType::BuiltinTls, flag);
            co_return std::move(*tunnel);
        }
        if (timed_out(result))
            co_return io::deadline_elapsed();
        const ProxyError error = std::get<ProxyError>(result);
        if (!accept_invalid) {
            QLOG_WARN(
                "HTTPS proxy connection with the built-in TLS client failed ({}), trying "
                "again accepting invalid certificates",
                error.display());
            accept_invalid = true;
            continue;
        }
        if (tls_type_cached) {
            QLOG_ERROR("Failed to connect to HTTPS proxy server with native-tls: {}.",
                       error.debug());
            co_return error.to_error();
        }
        QLOG_WARN("Falling back to native-tls for HTTPS proxy server.");
        auto connected =
            co_await connect_proxy_server(chain.local, chain.proxy_address, chain.proxy);
        if (!connected.ok())
            co_return std::move(connected).error();
        auto native = co_await https_proxy_native_tls(std::move(connected).value(), chain,
                                                      initial_accept_invalid.value_or(false));
        if (auto* tunnel = std::get_if<std::unique_ptr<ByteStream>>(&native))
            co_return std::move(*tunnel);
        co_return to_transport_error(std::get<ProxyError>(native));
    }
}

awaitable<Result<std::unique_ptr<ByteStream>>> https_proxy_connect(
    std::unique_ptr<ByteStream> stream, const HttpsChain& chain) {
    const auto cached = tls::cached_tls_type(chain.url);
    const auto accept_invalid = tls::cached_accept_invalid_cert(chain.url);
    // An empty optional equals none of the types, so a proxy without a cached choice goes on to
    // the full chain below.
    if (cached == TlsType::NativeTls) {
        auto native = co_await https_proxy_native_tls(std::move(stream), chain,
                                                      accept_invalid.value_or(false));
        if (auto* tunnel = std::get_if<std::unique_ptr<ByteStream>>(&native))
            co_return std::move(*tunnel);
        co_return to_transport_error(std::get<ProxyError>(native));
    }
    if (cached == TlsType::Plain)
        co_return Error(ErrorKind::Other, "Unreachable, TlsType::Plain in HTTPS proxy");
    // The cached flag is passed twice because the chain changes the first copy and needs the
    // second unchanged for its last fallback.
    co_return co_await https_proxy_chain(std::move(stream), chain, cached == TlsType::BuiltinTls,
                                         accept_invalid, accept_invalid);
}

}  // namespace

awaitable<Result<tcp::FramedTcpStream>> connect_via_proxy_or_direct(std::string target,
                                                                    std::optional<Endpoint> local,
                                                                    uint64_t milliseconds) {
    const auto settings = config::proxy_settings();
    if (!settings)
        co_return co_await tcp::connect_framed_tcp(std::move(target), local, milliseconds);

    auto parsed = parse_proxy_url(settings->proxy, milliseconds);
    if (auto* error = std::get_if<ProxyError>(&parsed))
        co_return error->to_error();
    ParsedProxy& proxy = std::get<ParsedProxy>(parsed);
    if (!settings->username.empty() && !settings->password.empty())
        set_proxy_auth(proxy, settings->username, settings->password);
    QLOG_TRACE("Connect to proxy server");

    auto resolved = resolve_proxy_address(proxy);
    if (auto* error = std::get_if<ProxyError>(&resolved))
        co_return error->to_error();
    const Endpoint proxy_address = std::get<Endpoint>(resolved);

    auto converted = target_address_from_text(target);
    if (!converted.ok())
        co_return ProxyError::target_parse(converted.error().message()).to_error();
    const TargetAddress target_address = std::move(converted).value();

    const Endpoint bind_address = local ? *local
                                        : Endpoint(proxy_address.address().is_v6()
                                                       ? asio::ip::address(asio::ip::address_v6())
                                                       : asio::ip::address(asio::ip::address_v4()),
                                                   0);
    auto connected = co_await connect_proxy_server(bind_address, proxy_address, proxy);
    if (!connected.ok())
        co_return std::move(connected).error();
    std::unique_ptr<ByteStream> stream = std::move(connected).value();
    boost::system::error_code ec;
    const Endpoint local_address = stream->socket().local_endpoint(ec);
    if (ec)
        co_return io::error_from(ec);

    const std::string address_text = tcp::endpoint_text(proxy_address);
    std::unique_ptr<ByteStream> transport;
    if (std::holds_alternative<HttpProxy>(proxy.scheme)) {
        QLOG_TRACE("Connect to remote http proxy server: {}", address_text);
        auto tunnel = co_await http_connect_handshake(
            std::move(stream), proxy.scheme, target_address, io::deadline_after(milliseconds));
        if (auto* error = std::get_if<ProxyError>(&tunnel))
            co_return to_transport_error(*error);
        transport = std::move(std::get<std::unique_ptr<ByteStream>>(tunnel));
    } else if (std::holds_alternative<HttpsProxy>(proxy.scheme)) {
        QLOG_TRACE("Connect to remote https proxy server: {}", address_text);
        const HttpsChain chain{bind_address, proxy_address, proxy, target_address,
                               "https://" + proxy_address_text(proxy.scheme)};
        auto tunnel = co_await https_proxy_connect(std::move(stream), chain);
        if (!tunnel.ok())
            co_return std::move(tunnel).error();
        transport = std::move(tunnel).value();
    } else {
        QLOG_TRACE("Connect to remote socket5 proxy server: {}", address_text);
        auto negotiated = co_await socks5_connect(*stream, target_address, proxy_auth(proxy.scheme),
                                                  io::deadline_after(milliseconds));
        if (!negotiated.ok())
            co_return std::move(negotiated).error();
        transport = std::move(stream);
    }
    co_return tcp::FramedTcpStream(std::move(transport), local_address);
}

}  // namespace qel_common::proxy
