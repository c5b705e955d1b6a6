// Round trips over loopback through the transport layer, each beside its baseline in the same
// run: a framed TCP stream against raw TCP writes and reads of the same bytes, the websocket
// transport against a bare Beast client on the same server, and a connection through a SOCKS5
// proxy against a direct one.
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

// Members are built in declaration order, and the folder comes first because both started peers
// take its path. Destruction runs in reverse, so the peers are gone before the folder is; keep
// that order when adding one.
struct Peers {
    TempFolder folder;
    std::unique_ptr<LoopbackServer> echo = LoopbackServer::echo();
    RunningPeer websocket = start_websocket_server(folder.path(), "echo");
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
    qel_common::BytesCodec().encode_frame(payload(size), frame);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peers().echo->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Without this, Nagle's algorithm may hold back a small segment while earlier data is
    // unacknowledged, and the baseline would measure that wait.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> back(frame.size());
    for (auto _ : state) {
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        size_t got = 0;
        // TCP keeps no message boundaries, so the echo may come back in pieces. Reading exactly
        // the frame's length leaves nothing over for the next iteration.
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

void raw_beast_websocket(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    // The context is never run: the calls below are all synchronous and block by themselves.
    asio::io_context context;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(context);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), peers().websocket.port});
    ws.handshake("127.0.0.1", "/");
    // Beast sends text messages by default, and text has to be valid UTF-8; binary carries the
    // payload as plain bytes.
    ws.binary(true);
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        ws.write(asio::buffer(payload(size)));
        // A read appends to the buffer, so without the clear it would grow by one payload per
        // iteration.
        buffer.clear();
        ws.read(buffer);
    }
}

void websocket_transport_round_trip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    qel_common::run_to_completion([&]() -> asio::awaitable<int> {
        auto ws = co_await qel_common::websocket::connect_websocket(
            "ws://127.0.0.1:" + std::to_string(peers().websocket.port), 3000);
        while (state.KeepRunning()) {
            (void)co_await ws->send_ws_bytes(qel_common::as_bytes(payload(size)));
            auto frame = co_await ws->next_ws_frame();
            benchmark::DoNotOptimize(frame);
        }
        co_return 0;
    }());
}

// Here run_to_completion sits inside the loop, and the stream is destroyed at the end of each
// pass, so set-up and teardown are both timed.
void connect_direct(benchmark::State& state) {
    ConfigScope scope;
    for (auto _ : state) {
        auto stream = qel_common::run_to_completion(
            qel_common::proxy::connect_via_proxy_or_direct(echo_target(), std::nullopt, 3000));
        benchmark::DoNotOptimize(stream);
    }
}

void connect_through_socks5(benchmark::State& state) {
    ConfigScope scope;
    // Set once before the timed loop. The call below is the same as in connect_direct, so this
    // setting alone makes the difference between the two figures.
    set_layer(qel_common::config::override_settings_map(),
              {{"proxy-url", "127.0.0.1:" + std::to_string(peers().socks.port)}});
    for (auto _ : state) {
        auto stream = qel_common::run_to_completion(
            qel_common::proxy::connect_via_proxy_or_direct(echo_target(), std::nullopt, 3000));
        benchmark::DoNotOptimize(stream);
    }
}

}  // namespace

BENCHMARK(raw_tcp_echo)->Arg(64)->Arg(16384);
BENCHMARK(framed_tcp_round_trip)->Arg(64)->Arg(16384);
BENCHMARK(raw_beast_websocket)->Arg(64)->Arg(16384);
BENCHMARK(websocket_transport_round_trip)->Arg(64)->Arg(16384);
// A fixed number of connects: each leaves a port in TIME_WAIT, and about 35,000 of them exhaust
// the local ports.
BENCHMARK(connect_direct)->Iterations(5000);
// A proxied connect takes two TCP connections, one to the proxy and one from it to the echo
// server. With 5000 iterations that is about 10,000, or 15,000 together with the direct run, still
// under the limit above.
BENCHMARK(connect_through_socks5)->Iterations(5000);

BENCHMARK_MAIN();
