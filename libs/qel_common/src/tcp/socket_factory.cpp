#include "qel_common/src/tcp/socket_factory.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace qel_common::tcp {

namespace asio = boost::asio;
using asio::awaitable;

Result<Socket> new_socket(const asio::any_io_executor& executor, const Endpoint& local) {
    const int family = local.address().is_v6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Error::last_os_error();
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
        Error error = Error::last_os_error();
        ::close(fd);
        return error;
    }
    Socket socket(executor);
    boost::system::error_code ec;
    socket.assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return error_from(ec);
    }
    // Asio keeps its own record of the mode; without it, reads would block the runtime.
    socket.non_blocking(true, ec);
    if (ec)
        return error_from(ec);
    return socket;
}

awaitable<Result<void>> connect_socket(Socket& socket, const Endpoint& to, Deadline deadline) {
    if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            co_return Error::last_os_error();
        auto ready = co_await wait_ready(socket, Socket::wait_write, deadline);
        if (!ready.ok())
            co_return ready;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            co_return Error::last_os_error();
        if (error != 0)
            co_return Error::from_errno(error);
    }
    co_return ok_result();
}

namespace {

struct ResolverSlot {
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
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        const char* text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return Error(ErrorKind::Other,
                     fmt::format("failed to lookup address information: {}", text));
    }
    std::vector<Endpoint> endpoints;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        Endpoint endpoint;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    return endpoints;
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

}  // namespace

Result<std::vector<Endpoint>> resolve_blocking(const std::string& host, uint16_t port) {
    Resolver resolver;
    {
        std::shared_lock lock(resolver_slot().mutex);
        resolver = resolver_slot().resolver;
    }
    if (resolver)
        return resolver(host, port);
    return system_resolve(host, port);
}

namespace {
// A plain coroutine, not a lambda: its arguments live in its own frame on the pool thread.
awaitable<std::optional<Result<std::vector<Endpoint>>>> resolve_on_pool(std::string host,
                                                                        uint16_t port) {
    co_return resolve_blocking(host, port);
}
}  // namespace

awaitable<Result<std::vector<Endpoint>>> resolve_async(std::string host, uint16_t port) {
    // co_spawn hands back a default-constructed value on failure, which Result has not.
    auto resolved = co_await asio::co_spawn(blocking_pool(), resolve_on_pool(std::move(host), port),
                                            asio::use_awaitable);
    co_return std::move(*resolved);
}

Resolver replace_resolver(Resolver resolver) {
    std::unique_lock lock(resolver_slot().mutex);
    std::swap(resolver, resolver_slot().resolver);
    return resolver;
}

std::optional<Endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
        return std::nullopt;
    boost::system::error_code address_error;
    const std::string host_text(host);
    auto address = text.starts_with('[')
                       ? asio::ip::address(asio::ip::make_address_v6(host_text, address_error))
                       : asio::ip::address(asio::ip::make_address_v4(host_text, address_error));
    if (address_error)
        return std::nullopt;
    return Endpoint(address, port);
}

std::string endpoint_text(const Endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace qel_common::tcp
