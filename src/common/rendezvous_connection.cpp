#include "src/common/rendezvous_connection.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <re2/re2.h>

#include <charconv>

#include "qel_common/src/framing/bytes_codec.h"
#include "src/common/socket_errors.h"

namespace libkorvel::common {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using qel_common::Bytes;
using qel_common::ByteView;
using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Result;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Error deadline_elapsed() {
    return Error(ErrorKind::TimedOut, "deadline has elapsed");
}

class FramedTcpStream final : public RendezvousStream {
  public:
    FramedTcpStream(tcp::socket socket, tcp::endpoint local)
        : socket_(std::move(socket)), local_(local) {}

    awaitable<Result<void>> send_frame(ByteView payload) override {
        qel_common::ByteBuffer out;
        if (auto encoded = codec_.encode_frame(payload, out); !encoded.ok())
            co_return encoded;
        auto [ec, n] =
            co_await asio::async_write(socket_, asio::buffer(out.data(), out.size()), kAwait);
        if (ec)
            co_return error_from(ec);
        co_return qel_common::ok_result();
    }

    awaitable<std::optional<Result<Bytes>>> next_frame() override {
        for (;;) {
            auto frame = codec_.decode_frame(buffer_);
            if (!frame.ok())
                co_return Result<Bytes>(std::move(frame).error());
            if (*frame)
                co_return Result<Bytes>(qel_common::to_bytes(**frame));
            if (ended_)
                co_return std::nullopt;
            // Readiness first, then a non-blocking read: a wait that loses against a caller's
            // time limit consumes nothing.
            auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
            if (wait_error)
                co_return Result<Bytes>(error_from(wait_error));
            buffer_.reserve(4096);
            auto space = buffer_.free_space();
            boost::system::error_code ec;
            const size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
            if (ec == asio::error::eof) {
                ended_ = true;
                if (!buffer_.empty())
                    co_return Result<Bytes>(Error(ErrorKind::Other, "bytes remaining on stream"));
                co_return std::nullopt;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                continue;
            if (ec)
                co_return Result<Bytes>(error_from(ec));
            buffer_.commit(n);
        }
    }

    tcp::endpoint local_address() const override { return local_; }

  private:
    tcp::socket socket_;
    tcp::endpoint local_;
    qel_common::BytesCodec codec_;
    qel_common::ByteBuffer buffer_;
    bool ended_ = false;
};

// One connection attempt to one resolved address.
awaitable<Result<tcp::socket>> connect_one(const tcp::endpoint& remote,
                                           std::optional<tcp::endpoint> local, uint64_t limit_ms) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto opened = open_tcp_socket(executor, remote.protocol());
    if (!opened.ok())
        co_return std::move(opened).error();
    tcp::socket socket = std::move(opened).value();
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    const int on = 1;
    if (!ec && ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        co_return Error::last_os_error();
    if (!ec) {
        const tcp::endpoint bind_to = local ? *local : tcp::endpoint(remote.protocol(), 0);
        socket.bind(bind_to, ec);
    }
    if (ec)
        co_return error_from(ec);
    asio::steady_timer timer(executor, std::chrono::milliseconds(limit_ms));
    auto first = co_await (socket.async_connect(remote, kAwait) || timer.async_wait(kAwait));
    if (first.index() == 1)
        co_return deadline_elapsed();
    if (auto [connect_error] = std::get<0>(first); connect_error)
        co_return error_from(connect_error);
    socket.set_option(tcp::no_delay(true), ec);
    co_return Result<tcp::socket>(std::move(socket));
}

const RE2& ipv6_pattern() {
    static const RE2 pattern(
        "^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,"
        "4}\\]:"
        "\\d+))$");
    return pattern;
}

}  // namespace

std::string offset_port(const std::string& address, int32_t offset) {
    std::string_view host;
    std::string_view port;
    std::string_view separator;
    if (RE2::FullMatch(address, ipv6_pattern())) {
        if (address.front() != '[')
            return address;
        const size_t at = address.find("]:");
        if (address.find("]:", at + 2) != std::string::npos)
            return address;
        host = std::string_view(address).substr(0, at);
        port = std::string_view(address).substr(at + 2);
        separator = "]:";
    } else {
        const size_t at = address.find(':');
        if (at == std::string::npos || address.find(':', at + 1) != std::string::npos)
            return address;
        host = std::string_view(address).substr(0, at);
        port = std::string_view(address).substr(at + 1);
        separator = ":";
    }
    std::string_view digits = port;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    int32_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        number <= 0)
        return address;
    return std::string(host) + std::string(separator) +
           std::to_string(
               static_cast<int32_t>(static_cast<uint32_t>(number) + static_cast<uint32_t>(offset)));
}

std::string with_default_port(const std::string& address) {
    if (RE2::FullMatch(address, ipv6_pattern())) {
        if (address.front() == '[')
            return address;
        return "[" + address + "]:21116";
    }
    if (address.find(':') != std::string::npos)
        return address;
    return address + ":21116";
}

std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& address) {
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find("]:");
        if (close == std::string::npos)
            return std::nullopt;
        return std::pair(address.substr(1, close - 1), address.substr(close + 2));
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::pair(address.substr(0, colon), address.substr(colon + 1));
}

awaitable<RendezvousStreamResult> connect_rendezvous(std::optional<tcp::endpoint> local,
                                                     std::string target, uint64_t limit_ms) {
    auto parts = split_host_port(target);
    if (!parts)
        co_return Error(ErrorKind::InvalidInput, "invalid socket address");
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(parts->first, parts->second, kAwait);
    if (resolve_error)
        co_return error_from(resolve_error);
    std::optional<Error> last_error;
    for (const auto& entry : endpoints) {
        auto connected = co_await connect_one(entry.endpoint(), local, limit_ms);
        if (!connected.ok()) {
            if (connected.error().kind() == ErrorKind::TimedOut)
                co_return std::move(connected).error();
            last_error = std::move(connected).error();
            continue;
        }
        tcp::socket socket = std::move(connected).value();
        boost::system::error_code ec;
        tcp::endpoint local_end = socket.local_endpoint(ec);
        if (ec)
            co_return error_from(ec);
        co_return RendezvousStreamResult(
            std::make_unique<FramedTcpStream>(std::move(socket), local_end));
    }
    co_return Error(ErrorKind::Other, "Failed to connect to " + target);
}

}  // namespace libkorvel::common
