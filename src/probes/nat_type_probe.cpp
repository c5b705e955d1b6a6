#include "src/probes/nat_type_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <type_traits>
#include <variant>

#include "qel_common/src/config/config_proxy.h"
#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/io/socket_io.h"
#include "qel_common/src/log.h"
#include "qel_common/src/run_to_completion.h"
#include "qel_common/src/socket_client/address_text.h"
#include "src/probes/ipv6_probe.h"

namespace libkorvel::common {

constexpr std::string_view LOG_TARGET = "libkorvel::common";

namespace asio = boost::asio;
namespace cfg = qel_common::config;
using asio::awaitable;
using qel_common::Result;
using qel_common::io::kAwait;
using rendezvous::NatType;
using rendezvous::RendezvousEnvelope;

namespace {

constexpr std::chrono::seconds kLongestPause{300};

// A server may send an envelope of this field (EnvelopeMember25) unasked, ahead of the reply to a
// request: it answers nothing that a reader here waits for, so one is read over. A second in a
// row ends the read, so that a server repeating it cannot hold an exchange open for ever.
constexpr uint32_t kUnaskedMemberField = 25;
static_assert(std::is_same_v<
              std::variant_alternative_t<kUnaskedMemberField - rendezvous::kFirstMemberField + 1,
                                         rendezvous::EnvelopeMember>,
              rendezvous::EnvelopeMember25>);

void spawn_detached(void (*body)()) {
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

// The flag is released however the thread's work ends; a thread that died holding it would
// block every later test.
struct NatTestRelease {
    ~NatTestRelease() { nat_test_running().store(false, std::memory_order_release); }
};

// The list as it is stored: what a server sends is bounded, so a hostile one cannot grow the
// record file without end. An entry longer than a host name can be is left out, as reading leaves
// out one without a dot, and at most the first kMaxStoredServers entries are kept.
constexpr size_t kMaxStoredServers = 8;

std::string stored_server_list(const std::vector<std::string>& servers) {
    std::string joined;
    size_t kept = 0;
    for (const std::string& server : servers) {
        if (server.size() > cfg::kMaxServerNameLength)
            continue;
        if (kept == kMaxStoredServers)
            break;
        if (kept++ > 0)
            joined += ',';
        joined += server;
    }
    return joined;
}

}  // namespace

void retest_nat_if_direct_changed(bool previous_direct) {
    if (cfg::is_direct_connection() != previous_direct)
        start_network_tests();
}

void start_network_tests() {
    spawn_detached(ipv6_probe_thread);
    spawn_detached(nat_test_thread);
}

std::atomic<bool>& nat_test_running() {
    static std::atomic<bool> running{false};
    return running;
}

std::string readable_duration(std::chrono::nanoseconds elapsed) {
    const double ns = static_cast<double>(elapsed.count());
    if (ns >= 1e9)
        return fmt::format("{:.3f}s", ns / 1e9);
    if (ns >= 1e6)
        return fmt::format("{:.3f}ms", ns / 1e6);
    return fmt::format("{:.3f}µs", ns / 1e3);
}

awaitable<std::optional<RendezvousEnvelope>> next_rendezvous_message_timeout(
    RendezvousStream& stream, std::optional<uint64_t> limit_ms) {
    using namespace asio::experimental::awaitable_operators;
    const uint64_t limit = limit_ms ? *limit_ms : network_probe_settings().rendezvous_time_limit_ms;
    auto executor = co_await asio::this_coro::executor;
    for (int read = 0; read < 2; ++read) {
        asio::steady_timer timer(executor, std::chrono::milliseconds(limit));
        auto first = co_await (stream.next_frame() || timer.async_wait(kAwait));
        if (first.index() == 1)
            co_return std::nullopt;
        auto& frame = std::get<0>(first);
        if (!frame || !frame->ok())
            co_return std::nullopt;
        auto envelope = rendezvous::merge_rendezvous_message(frame->value());
        if (!envelope.ok())
            co_return std::nullopt;
        if (envelope->member_field() == kUnaskedMemberField)
            continue;
        co_return std::move(envelope).value();
    }
    co_return std::nullopt;
}

awaitable<Result<bool>> test_nat_type_once(NetworkProbeSettings settings) {
    QLOG_INFO("Testing nat ...");
    const auto start = std::chrono::steady_clock::now();
    const std::string first = cfg::rendezvous_server();
    const std::string targets[2] = {first, qel_common::socket_client::offset_port(first, -1)};

    RendezvousEnvelope request;
    request.member = rendezvous::NatProbeRequest{{}, cfg::serial()};
    auto request_bytes = rendezvous::write_rendezvous_message(request);
    if (!request_bytes.ok())
        co_return std::move(request_bytes).error();

    int32_t ports[2] = {0, 0};
    std::optional<asio::ip::tcp::endpoint> local;
    for (int i = 0; i < 2; ++i) {
        auto stream =
            co_await settings.connect(local, targets[i], settings.rendezvous_time_limit_ms);
        if (!stream.ok())
            co_return std::move(stream).error();
        if (i == 0) {
            // The second connection leaves from this one's address and port.
            local = (*stream)->local_address();
            cfg::store_option("local-ip-addr", local->address().to_string());
        }
        auto sent = co_await (*stream)->send_frame(request_bytes.value());
        if (!sent.ok())
            co_return std::move(sent).error();
        auto reply = co_await next_rendezvous_message_timeout(**stream, std::nullopt);
        if (!reply)
            break;
        if (const auto* nat = reply->member_as<rendezvous::NatProbeReply>()) {
            QLOG_DEBUG("Got nat response from {}: port={}", targets[i], nat->port);
            ports[i] = nat->port;
            if (nat->server_list_update) {
                cfg::store_option("rendezvous-servers",
                                  stored_server_list(nat->server_list_update->rendezvous_servers));
                cfg::store_serial(nat->server_list_update->serial);
            }
        }
    }

    if (ports[0] > 0 && ports[1] > 0) {
        const NatType nat = ports[0] == ports[1] ? NatType::ASYMMETRIC : NatType::SYMMETRIC;
        cfg::store_nat_type(static_cast<int32_t>(nat));
        QLOG_INFO("Tested nat type: {} in {}", rendezvous::nat_type_name(nat),
                  readable_duration(std::chrono::steady_clock::now() - start));
        co_return true;
    }
    co_return false;
}

void nat_test_thread() {
    if (nat_test_running().exchange(true, std::memory_order_acquire))
        return;
    NatTestRelease release;
    try {
        const NetworkProbeSettings settings = network_probe_settings();
        if (settings.ask_gui_for_proxy)
            settings.ask_gui_for_proxy();
        if (!cfg::is_direct_connection()) {
            cfg::store_nat_type(static_cast<int32_t>(NatType::SYMMETRIC));
            return;
        }
        std::chrono::seconds pause{0};
        for (;;) {
            Result<bool> attempt = qel_common::run_to_completion(test_nat_type_once(settings));
            if (!attempt.ok())
                QLOG_ERROR("test nat: {}", attempt.error().message());
            else if (attempt.value())
                return;
            if (cfg::nat_type() != 0)
                return;
            pause = std::min(2 * pause + std::chrono::seconds(1), kLongestPause);
            settings.sleep_between_attempts(pause);
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("test nat: {}", e.what());
    } catch (...) {
        QLOG_ERROR("test nat: unexpected failure");
    }
}

}  // namespace libkorvel::common
