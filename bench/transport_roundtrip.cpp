// Round trips over loopback through the transport layer, each beside its baseline in the same
// run: a framed TCP stream against raw TCP writes and reads of the same bytes, the websocket
// transport against a bare Beast client on the same server, and a connection through a SOCKS5
// proxy against a direct one. The echo peers run in this process, on threads of their own, so
// the CPU time of a round-trip row (the process's) covers both ends.
//
// The websocket peer is Beast's own server. A 16 KiB message takes about 44 ms with the
// transport and with the bare client alike: the client leaves Nagle's algorithm on, as the
// transport must, and Beast writes a masked message in pieces of its 4 KiB write buffer, so the
// second piece waits for the peer's delayed acknowledgement of the first. The bare client with
// Nagle off shows the round trip without that wait.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <memory>
#include <thread>

#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/proxy/proxy_connect.h"
#include "qel_common/src/run_to_completion.h"
#include "qel_common/src/tcp/framed_tcp_stream.h"
#include "qel_common/src/websocket/websocket_transport.h"
#include "testsupport/config_scope.h"
#include "testsupport/option_layer_fixture.h"
#include "testsupport/peers/network_peers.h"

namespace {

namespace asio = boost::asio;
using namespace korvel::testing;

// Echoes every message as it came, with Beast's default settings and Nagle's algorithm off, so
// that the peer adds no wait of its own.
void serve_websocket_echo(int fd) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    // The descriptor stays the caller's: it closes it once this returns.
    socket.assign(asio::ip::tcp::v4(), ::dup(fd), ec);
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    if (!ec)
        ws.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec)
        ws.accept(ec);
    boost::beast::flat_buffer buffer;
    while (!ec) {
        ws.read(buffer, ec);
        if (ec)
            break;
        ws.binary(ws.got_binary());
        ws.write(buffer.data(), ec);
        buffer.clear();
    }
}

// The target of the connect rows: accepts from a deep backlog on one thread and closes each
// connection once its client has, so that the connects complete in the kernel without waiting
// for the peer (the echo server, with its shallow backlog and a thread per connection, drops
// connects under load) and the client's ports go to TIME_WAIT, as after the product's connects.
class ConnectTarget {
  public:
    ConnectTarget() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, SOMAXCONN);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            char byte;
            for (;;) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                while (::recv(fd, &byte, 1, 0) > 0) {
                }
                ::close(fd);
            }
        });
    }
    ~ConnectTarget() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

struct Peers {
    TempFolder folder;
    std::unique_ptr<LoopbackServer> echo = LoopbackServer::echo();
    ConnectTarget connect_target;
    std::unique_ptr<LoopbackServer> websocket = LoopbackServer::serving(serve_websocket_echo);
    RunningPeer socks = start_microsocks(folder.path());
};

// The function-local static starts all the peers on the first call and keeps them until the
// process exits, so every benchmark here talks to the same servers.
Peers& peers() {
    static Peers p;
    return p;
}

std::string echo_target() {
    return "127.0.0.1:" + std::to_string(peers().echo->port());
}

std::string connect_target() {
    return loopback_target(peers().connect_target.port());
}

// An empty entry means the size is new, and it is then filled once. The returned reference stays
// good when other sizes are added, because std::map does not move its elements.
const std::string& payload(size_t size) {
    static std::map<size_t, std::string> cache;
    auto& p = cache[size];
    if (p.empty())
        p.assign(size, 'p');
    return p;
}

void raw_tcp_echo(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    // The same bytes a frame of this payload puts on the wire.
    qel_common::ByteBuffer frame;
    if (!qel_common::BytesCodec().encode_frame(payload(size), frame).ok()) {
        state.SkipWithError("payload too long for a frame");
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peers().echo->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> back(frame.size());
    for (auto _ : state) {
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        size_t got = 0;
        while (got < back.size())
            got += static_cast<size_t>(::recv(fd, back.data() + got, back.size() - got, 0));
    }
    ::close(fd);
}

void framed_tcp_round_trip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    // The whole loop runs inside one coroutine, so the cost of entering run_to_completion is not
    // paid per round trip. The lambda captures by reference, which holds because the temporary
    // closure lives until the full expression ends.
    qel_common::run_to_completion([&]() -> asio::awaitable<int> {
        auto stream =
            co_await qel_common::tcp::connect_framed_tcp(echo_target(), std::nullopt, 3000);
        // The timer starts at the first KeepRunning call, which leaves the connect above out of
        // the figure.
        while (state.KeepRunning()) {
            (void)co_await stream->send_frame_bytes(qel_common::as_bytes(payload(size)));
            auto frame = co_await stream->next_tcp_frame();
            benchmark::DoNotOptimize(frame);
        }
        co_return 0;
    }());
}

void bare_beast_round_trips(benchmark::State& state, bool nagle) {
    const size_t size = static_cast<size_t>(state.range(0));
    asio::io_context context;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(context);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), peers().websocket->port()});
    ws.next_layer().set_option(asio::ip::tcp::no_delay(!nagle));
    ws.handshake("127.0.0.1", "/");
    ws.binary(true);
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        ws.write(asio::buffer(payload(size)));
        buffer.clear();
        ws.read(buffer);
    }
}

void raw_beast_websocket(benchmark::State& state) {
    bare_beast_round_trips(state, true);
}

void raw_beast_websocket_nagle_off(benchmark::State& state) {
    bare_beast_round_trips(state, false);
}

void websocket_transport_round_trip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    qel_common::run_to_completion([&]() -> asio::awaitable<int> {
        auto ws = co_await qel_common::websocket::connect_websocket(
            "ws://127.0.0.1:" + std::to_string(peers().websocket->port()), 3000);
        while (state.KeepRunning()) {
            (void)co_await ws->send_ws_bytes(qel_common::as_bytes(payload(size)));
            auto frame = co_await ws->next_ws_frame();
            benchmark::DoNotOptimize(frame);
        }
        co_return 0;
    }());
}

// Connects to the connect target and closes, with a blocking socket of the system's own making: the
// kernel picks the local port at connect time.
void plain_connect(benchmark::State& state, bool bind_with_reuse) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(peers().connect_target.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const sockaddr_in any{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    const int one = 1;
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind_with_reuse) {
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            state.SkipWithError("connect failed");
        ::close(fd);
    }
}

void connect_plain_socket(benchmark::State& state) {
    plain_connect(state, false);
}

// As the direct path's socket is made: both reuse options and a bind to 0.0.0.0:0 before the
// connect, so that the kernel picks the port at bind time, searching for one whose reuse does
// not conflict with the sockets of the ports it tries.
void connect_bound_socket_with_reuse(benchmark::State& state) {
    plain_connect(state, true);
}

void connect_direct(benchmark::State& state) {
    ConfigScope scope;
    for (auto _ : state) {
        auto stream = qel_common::run_to_completion(
            qel_common::proxy::connect_via_proxy_or_direct(connect_target(), std::nullopt, 3000));
        benchmark::DoNotOptimize(stream);
    }
}

void connect_through_socks5(benchmark::State& state) {
    ConfigScope scope;
    set_layer(qel_common::config::override_settings_map(),
              {{"proxy-url", "127.0.0.1:" + std::to_string(peers().socks.port)}});
    for (auto _ : state) {
        auto stream = qel_common::run_to_completion(
            qel_common::proxy::connect_via_proxy_or_direct(connect_target(), std::nullopt, 3000));
        benchmark::DoNotOptimize(stream);
    }
}

}  // namespace

BENCHMARK(raw_tcp_echo)->Arg(64)->Arg(16384)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(framed_tcp_round_trip)->Arg(64)->Arg(16384)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(raw_beast_websocket)->Arg(64)->Arg(16384)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(raw_beast_websocket_nagle_off)
    ->Arg(64)
    ->Arg(16384)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(websocket_transport_round_trip)
    ->Arg(64)
    ->Arg(16384)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// A fixed number of connects: each leaves a port in TIME_WAIT (two through the proxy), and the
// local port range holds about 28,000; the 21,000 here leave room. An explicit bind searches the
// ports for one whose sockets do not conflict, and the sockets that earlier rows left in
// TIME_WAIT make that search longer; so both baselines run first and again after the product's
// rows, each time beside the other at the same count of sockets in TIME_WAIT.
BENCHMARK(connect_plain_socket)->Iterations(3000)->UseRealTime();
BENCHMARK(connect_bound_socket_with_reuse)->Iterations(3000)->UseRealTime();
BENCHMARK(connect_direct)->Iterations(3000)->UseRealTime();
BENCHMARK(connect_through_socks5)->Iterations(3000)->UseRealTime();
BENCHMARK(connect_plain_socket)
    ->Name("connect_plain_socket_later")
    ->Iterations(3000)
    ->UseRealTime();
BENCHMARK(connect_bound_socket_with_reuse)
    ->Name("connect_bound_socket_with_reuse_later")
    ->Iterations(3000)
    ->UseRealTime();

BENCHMARK_MAIN();
