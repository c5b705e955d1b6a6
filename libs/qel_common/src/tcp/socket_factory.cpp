#include "qel_common/src/tcp/socket_factory.h"

#include "qel_common/src/run_on_own_thread.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace qel_common::tcp {

namespace asio = boost::asio;
using asio::awaitable;

Result<Socket> new_socket(const asio::any_io_executor& executor, const Endpoint& local) {
    auto socket = io::open_socket<Socket>(executor, local.protocol());
    if (!socket.ok())
        return socket;
    const int fd = socket->native_handle();
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0)
        return Error::last_os_error();
    return socket;
}

awaitable<Result<void>> connect_socket(Socket& socket, const Endpoint& to, io::Deadline deadline) {
    if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            co_return Error::last_os_error();
        co_return co_await io::finish_connect(socket, deadline);
    }
    co_return ok_result();
}

namespace {

struct ResolverSlot {
    // Lookups share the lock while they copy the resolver; replace_resolver takes it exclusively.
    std::shared_mutex mutex;
    Resolver resolver;
};

ResolverSlot& resolver_slot() {
    static ResolverSlot slot;
    return slot;
}

Result<std::vector<Endpoint>> system_resolve(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type, and
    // connecting would try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the real reason is in errno, so it is read before another call can change
        // it.
        const char* text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return Error(ErrorKind::Other,
                     fmt::format("failed to lookup address information: {}", text));
    }
    std::vector<Endpoint> endpoints;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        Endpoint endpoint;
        // The raw address already includes the port, because the service text was passed to
        // getaddrinfo. resize then records the length that belongs to the address family.
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    return endpoints;
}

}  // namespace

Result<std::vector<Endpoint>> resolve_blocking(const std::string& host, uint16_t port) {
    Resolver resolver;
    {
        // The resolver is copied under the lock and called after its release, so a slow lookup
        // does not hold up replace_resolver, and a replacement does not affect a lookup already
        // running.
        std::shared_lock lock(resolver_slot().mutex);
        resolver = resolver_slot().resolver;
    }
    if (resolver)
        return resolver(host, port);
    return system_resolve(host, port);
}

// Each lookup runs on a thread of its own, started when its connection starts, so lookups never
// wait behind each other (a latency figure must not include another server's lookup).
awaitable<Result<std::vector<Endpoint>>> resolve_async(std::string host, uint16_t port) {
    // In a statement of its own: g++ 12 destroys a temporary inside a co_await expression twice.
    std::function<Result<std::vector<Endpoint>>()> lookup = [host = std::move(host), port] {
        // The lambda owns its copy of the host, since the lookup may outlast a cancelled caller.
        return resolve_blocking(host, port);
    };
    co_return co_await run_on_own_thread(std::move(lookup));
}

Resolver replace_resolver(Resolver resolver) {
    std::unique_lock lock(resolver_slot().mutex);
    std::swap(resolver, resolver_slot().resolver);
    return resolver;
}

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20, so
        // non-ASCII text would be refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::optional<uint16_t> parse_port_number(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Refuses "65536" as out of range and "80x" because parsing stops before the end. Leading
    // zeros pass: "0080" gives 80.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return port;
}

std::optional<Endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        // In "[::1]:1080" the match is at index 4, so the host is the 3 characters from index 1,
        // "::1", and the port text starts at index 6.
        const size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        // Splitting at the first colon refuses IPv6 without brackets: "::1" leaves the port text
        // ":1", which does not start with a digit.
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const std::optional<uint16_t> port = parse_port_number(port_text);
    if (!port || host.find('\0') != std::string_view::npos)
        return std::nullopt;
    boost::system::error_code address_error;
    const std::string host_text(host);
    auto address = text.starts_with('[')
                       ? asio::ip::address(asio::ip::make_address_v6(host_text, address_error))
                       : asio::ip::address(asio::ip::make_address_v4(host_text, address_error));
    if (address_error)
        return std::nullopt;
    return Endpoint(address, *port);
}

std::string endpoint_text(const Endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace qel_common::tcp
