// The latency test over servers whose connection times the test decides: what is recorded under
// which text, which server the configuration keeps, and that the table is empty afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "qel_common/src/config/config_identity.h"
#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/run_to_completion.h"
#include "src/probes/latency_probe.h"
#include "testsupport/config_scope.h"
#include "testsupport/fake_rendezvous_server.h"
#include "testsupport/log_capture.h"

namespace libkorvel::common {
namespace {

namespace asio = boost::asio;
namespace cfg = qel_common::config;

class NoTraffic final : public RendezvousStream {
  public:
    asio::awaitable<qel_common::Result<void>> send_frame(qel_common::ByteView) override {
        co_return qel_common::ok_result();
    }
    asio::awaitable<std::optional<qel_common::Result<qel_common::Bytes>>> next_frame() override {
        co_return std::nullopt;
    }
    asio::ip::tcp::endpoint local_address() const override { return {}; }
};

// A connector whose connection to each target takes the given time (a negative one fails after
// that time); it notes every target it was asked for.
struct TimedConnector {
    std::map<std::string, std::chrono::milliseconds> delays;
    std::mutex mutex;
    std::vector<std::string> targets;

    RendezvousConnector connector() {
        return [this](std::optional<asio::ip::tcp::endpoint>, std::string target,
                      uint64_t) -> asio::awaitable<RendezvousStreamResult> {
            {
                std::lock_guard lock(mutex);
                targets.push_back(target);
            }
            auto delay = delays.at(target);
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     delay < delay.zero() ? -delay : delay);
            co_await timer.async_wait(asio::use_awaitable);
            if (delay < delay.zero())
                co_return qel_common::Error(qel_common::ErrorKind::TimedOut,
                                            "deadline has elapsed");
            co_return RendezvousStreamResult(std::make_unique<NoTraffic>());
        };
    }
    // The latency test's own connection, timed the same way.
    ServerConnector server_connector() {
        return [this](std::string target,
                      uint64_t limit) -> asio::awaitable<qel_common::Result<void>> {
            RendezvousConnector connect = connector();
            auto stream = co_await connect(std::nullopt, std::move(target), limit);
            if (!stream.ok())
                co_return std::move(stream).error();
            co_return qel_common::ok_result();
        };
    }
};

class LatencyTestFixture : public ::testing::Test {
  protected:
    void configure(const std::string& servers) {
        cfg::store_serial(7);
        cfg::store_option("rendezvous-servers", servers);
    }
    void run(TimedConnector& timed) {
        NetworkProbeSettings settings = default_network_probe_settings();
        settings.connect_server = timed.server_connector();
        qel_common::run_to_completion(test_rendezvous_latencies(settings));
    }
    static bool latencies_empty() {
        auto& latencies = cfg::server_latencies();
        std::lock_guard lock(latencies.mutex);
        return latencies.map.empty();
    }
    korvel::testing::ConfigScope scope_;
};

TEST_F(LatencyTestFixture, FastestAnsweringServerIsKept) {
    korvel::testing::LogCapture log;
    configure("slow.test:1,fast.test:2,dead.test:3");
    TimedConnector timed;
    timed.delays = {{"slow.test:1", std::chrono::milliseconds(400)},
                    {"fast.test:2", std::chrono::milliseconds(100)},
                    {"dead.test:3", std::chrono::milliseconds(-50)}};
    run(timed);
    EXPECT_EQ(cfg::config2_snapshot().rendezvous_server, "fast.test:2");
    EXPECT_TRUE(log.contains("Update rendezvous_server in config to fast.test:2"));
    // The map as it stood when the fast one came in, after the failed one: that one as -1.
    bool saw_map = false;
    for (const auto& message : log.messages()) {
        if (message.find("\"dead.test:3\": -1") != std::string::npos)
            saw_map = true;
    }
    EXPECT_TRUE(saw_map) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(latencies_empty()) << "emptied once all probes ended";
}

TEST_F(LatencyTestFixture, ServerWithoutPortIsDialledAtTheDefaultAndKeptAsListed) {
    configure("host.test,other.test:5");
    TimedConnector timed;
    timed.delays = {{"host.test:21116", std::chrono::milliseconds(10)},
                    {"other.test:5", std::chrono::milliseconds(-10)}};
    run(timed);
    EXPECT_EQ(cfg::config2_snapshot().rendezvous_server, "host.test");
    std::sort(timed.targets.begin(), timed.targets.end());
    EXPECT_EQ(timed.targets, (std::vector<std::string>{"host.test:21116", "other.test:5"}));
}

TEST_F(LatencyTestFixture, EveryServerFailingChangesNothing) {
    configure("a.test:1,b.test:2");
    cfg::Config2 config2 = cfg::config2_snapshot();
    config2.rendezvous_server = "kept.test:9";
    cfg::replace_config2(config2);
    TimedConnector timed;
    timed.delays = {{"a.test:1", std::chrono::milliseconds(-5)},
                    {"b.test:2", std::chrono::milliseconds(-5)}};
    run(timed);
    EXPECT_EQ(cfg::config2_snapshot().rendezvous_server, "kept.test:9");
    EXPECT_TRUE(latencies_empty());
}

// A long list is measured a bounded number of connections at a time, every server in the end.
TEST_F(LatencyTestFixture, AtMostSixtyFourProbesHoldAConnectionAtOnce) {
    std::string servers;
    for (int i = 0; i < 200; ++i)
        servers += (i ? "," : "") + fmt::format("s{}.example:1", i);
    configure(servers);
    size_t in_flight = 0;
    size_t most = 0;
    size_t probed = 0;
    NetworkProbeSettings settings = default_network_probe_settings();
    settings.connect_server = [&](std::string,
                                  uint64_t) -> asio::awaitable<qel_common::Result<void>> {
        ++probed;
        most = std::max(most, ++in_flight);
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        --in_flight;
        co_return qel_common::Error(qel_common::ErrorKind::Other, "refused");
    };
    qel_common::run_to_completion(test_rendezvous_latencies(settings));
    EXPECT_EQ(most, kMaxProbesInFlight);
    EXPECT_EQ(probed, 200u);
    EXPECT_TRUE(latencies_empty());
}

TEST_F(LatencyTestFixture, SingleServerMeasuresNothing) {
    cfg::store_option("custom-rendezvous-server", "only.test:1");
    {
        auto& latencies = cfg::server_latencies();
        std::lock_guard lock(latencies.mutex);
        latencies.map["left.test"] = 5;
    }
    TimedConnector timed;
    run(timed);
    EXPECT_TRUE(timed.targets.empty());
    EXPECT_FALSE(latencies_empty()) << "a test that measured nothing clears nothing";
}

TEST_F(LatencyTestFixture, RealConnectionsToOpenAndClosedPorts) {
    std::string closed;
    {
        korvel::testing::FakeRendezvousServer gone(korvel::testing::echo_port_responder());
        closed = gone.endpoint();
    }
    korvel::testing::FakeRendezvousServer open(korvel::testing::echo_port_responder());
    ASSERT_TRUE(open.listening());
    configure(closed + "," + open.endpoint());
    latency_test_thread();
    EXPECT_EQ(cfg::config2_snapshot().rendezvous_server, open.endpoint());
    EXPECT_TRUE(latencies_empty());
}

}  // namespace
}  // namespace libkorvel::common
