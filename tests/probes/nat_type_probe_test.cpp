// The NAT-type test against a fake rendezvous server on loopback: what each kind of answer
// stores, the two connections from one local port, the reads over EnvelopeMember25, and the
// thread around the attempts (the back-off, the running flag, the not-direct shortcut).

#include <gtest/gtest.h>

#include <stdexcept>

#include "qel_common/src/config/config_identity.h"
#include "qel_common/src/config/config_proxy.h"
#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/run_to_completion.h"
#include "src/probes/nat_type_probe.h"
#include "testsupport/config_scope.h"
#include "testsupport/fake_rendezvous_server.h"
#include "testsupport/log_capture.h"

namespace libkorvel::common {
namespace {

namespace cfg = qel_common::config;
using korvel::testing::FakeConnection;
using korvel::testing::FakeRendezvousServer;
using korvel::testing::FakeReply;
using korvel::testing::member25_payload;
using korvel::testing::nat_reply_payload;
using qel_common::Result;

// Settings of the test's own: short limits, no real sleeping, restored afterwards.
class NatTestFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = network_probe_settings();
        settings_ = default_network_probe_settings();
        settings_.rendezvous_time_limit_ms = 2000;
        settings_.sleep_between_attempts = [](std::chrono::seconds) {};
        set_network_probe_settings(settings_);
    }
    void TearDown() override { set_network_probe_settings(saved_); }

    void use_server(const FakeRendezvousServer& server) {
        ASSERT_TRUE(server.listening());
        cfg::store_option("custom-rendezvous-server", server.endpoint());
    }
    Result<bool> attempt() { return qel_common::run_to_completion(test_nat_type_once(settings_)); }

    korvel::testing::ConfigScope scope_;
    NetworkProbeSettings saved_;
    NetworkProbeSettings settings_;
};

// A responder that answers connection i with ports[i] (0: a reply without a port).
korvel::testing::FakeResponder fixed_ports(std::vector<int32_t> ports) {
    return [ports](const FakeConnection&, size_t index) {
        FakeReply reply;
        if (index < ports.size())
            reply.frames.push_back(nat_reply_payload(ports[index]));
        return reply;
    };
}

TEST_F(NatTestFixture, PortsSeenDecideTheType) {
    struct Case {
        const char* name;
        std::vector<int32_t> ports;
        bool determined;
        int32_t stored;
    };
    const Case cases[] = {
        {"same public port", {40000, 40000}, true, 1},
        {"ports differ", {40000, 40001}, true, 2},
        {"second port 0", {40000, 0}, false, 0},
        {"first port negative", {-5, 40000}, false, 0},
        {"no reply on the second", {40000}, false, 0},
    };
    for (const Case& c : cases) {
        cfg::store_nat_type(0);
        FakeRendezvousServer server(fixed_ports(c.ports));
        use_server(server);
        auto result = attempt();
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
        EXPECT_EQ(result.value(), c.determined) << c.name;
        EXPECT_EQ(cfg::nat_type(), c.stored) << c.name;
    }
}

TEST_F(NatTestFixture, SecondConnectionLeavesFromTheFirstOnesPort) {
    korvel::testing::LogCapture log;
    FakeRendezvousServer server(korvel::testing::echo_port_responder());
    use_server(server);
    cfg::store_serial(9);
    auto result = attempt();
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(result.value());
    EXPECT_EQ(cfg::nat_type(), 1) << "loopback translates nothing";

    auto connections = server.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].listen_port, server.port());
    EXPECT_EQ(connections[1].listen_port, server.port() - 1);
    EXPECT_EQ(connections[1].peer_port, connections[0].peer_port);
    EXPECT_EQ(connections[1].peer_address, connections[0].peer_address);
    // The request carries the stored serial: A2 01 02 08 09.
    EXPECT_EQ(connections[0].request, std::string("\xA2\x01\x02\x08\x09", 5));
    EXPECT_EQ(connections[1].request, connections[0].request);
    EXPECT_EQ(cfg::option_value("local-ip-addr"), "127.0.0.1");
    EXPECT_TRUE(log.contains(fmt::format("Got nat response from {}: port={}", server.endpoint(),
                                         connections[0].peer_port)));
    EXPECT_TRUE(log.contains("Tested nat type: ASYMMETRIC in "));
}

TEST_F(NatTestFixture, ServerListUpdateIsStoredOncePerReply) {
    FakeRendezvousServer server([](const FakeConnection& c, size_t index) {
        FakeReply reply;
        if (index == 0)
            reply.frames.push_back(nat_reply_payload(
                c.peer_port, std::pair(7, std::vector<std::string>{"a:21116", "b:21116"})));
        else
            reply.frames.push_back(nat_reply_payload(c.peer_port));
        return reply;
    });
    use_server(server);
    ASSERT_TRUE(attempt().ok());
    EXPECT_EQ(cfg::option_value("rendezvous-servers"), "a:21116,b:21116");
    EXPECT_EQ(cfg::config2_snapshot().serial, 7);
}

// A hostile server cannot grow the record: entries longer than a host name are left out and at
// most eight are stored.
TEST_F(NatTestFixture, AStoredServerListIsBounded) {
    std::vector<std::string> sent = {std::string(254, 'x') + ".example"};
    for (int i = 0; i < 20; ++i)
        sent.push_back("s" + std::to_string(i) + ".example");
    FakeRendezvousServer server([&](const FakeConnection& c, size_t) {
        FakeReply reply;
        reply.frames.push_back(nat_reply_payload(c.peer_port, std::pair(9, sent)));
        return reply;
    });
    use_server(server);
    ASSERT_TRUE(attempt().ok());
    EXPECT_EQ(cfg::option_value("rendezvous-servers"),
              "s0.example,s1.example,s2.example,s3.example,s4.example,s5.example,s6.example,"
              "s7.example");
}

TEST_F(NatTestFixture, EmptyServerListRemovesTheOption) {
    cfg::store_option("rendezvous-servers", "old.example:1");
    FakeRendezvousServer server([](const FakeConnection& c, size_t) {
        FakeReply reply;
        reply.frames.push_back(
            nat_reply_payload(c.peer_port, std::pair(5, std::vector<std::string>{})));
        return reply;
    });
    use_server(server);
    ASSERT_TRUE(attempt().ok());
    EXPECT_EQ(cfg::option_value("rendezvous-servers"), "");
    EXPECT_EQ(cfg::config2_snapshot().serial, 5);
}

TEST_F(NatTestFixture, WhatEndsAnExchangeWithoutAReply) {
    settings_.rendezvous_time_limit_ms = 300;
    set_network_probe_settings(settings_);
    struct Case {
        const char* name;
        FakeReply reply;
        size_t connections;
        bool determined;
    };
    FakeReply closed;
    FakeReply silent;
    silent.close = false;
    FakeReply garbage;
    garbage.frames = {std::string("\xAA\x01\x05\x08", 4)};
    FakeReply two_member25;
    two_member25.frames = {member25_payload(), member25_payload(), nat_reply_payload(40000)};
    FakeReply member25_then_reply;
    member25_then_reply.frames = {member25_payload(), nat_reply_payload(40000)};
    FakeReply other_member_first;
    other_member_first.frames = {std::string("\xA2\x01\x00", 3), nat_reply_payload(40000)};
    FakeReply broken_frame;
    broken_frame.raw = std::string("\x0D\x01", 2);  // a header announcing 3 bytes, then the end
    // A reply that would decode, padded past 64 KiB with a field the envelope does not know.
    FakeReply oversized;
    const std::string padding(70000, 'p');
    oversized.frames = {nat_reply_payload(40000) + "\x7A" + "\xF0\xA2\x04" + padding};
    const Case cases[] = {
        {"closed without reply", closed, 1, false},
        {"silence until the limit", silent, 1, false},
        {"a frame that does not decode", garbage, 1, false},
        {"two EnvelopeMember25 in a row", two_member25, 1, false},
        {"EnvelopeMember25 then the reply is read through", member25_then_reply, 2, true},
        {"another member is ignored, no second read", other_member_first, 2, false},
        {"bytes left at the end of the stream", broken_frame, 1, false},
        {"a reply over 64 KiB", oversized, 1, false},
    };
    for (const Case& c : cases) {
        cfg::store_nat_type(0);
        FakeRendezvousServer server([&](const FakeConnection&, size_t) { return c.reply; });
        use_server(server);
        auto result = attempt();
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(result.value(), c.determined) << c.name;
        EXPECT_EQ(server.connections().size(), c.connections) << c.name;
    }
}

TEST_F(NatTestFixture, ConnectionFailureIsAnError) {
    std::string endpoint;
    {
        FakeRendezvousServer gone(fixed_ports({}));
        endpoint = gone.endpoint();
    }
    cfg::store_option("custom-rendezvous-server", endpoint);
    auto result = attempt();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to connect to " + endpoint);
}

TEST_F(NatTestFixture, ThreadBacksOffWhileTheTypeIsUnknown) {
    korvel::testing::LogCapture log;
    std::vector<int64_t> pauses;
    settings_.connect = [](auto, std::string,
                           uint64_t) -> boost::asio::awaitable<RendezvousStreamResult> {
        co_return qel_common::Error(qel_common::ErrorKind::ConnectionRefused, "refused here");
    };
    settings_.sleep_between_attempts = [&](std::chrono::seconds pause) {
        pauses.push_back(pause.count());
        // Once the sequence has been seen, a type from elsewhere ends the thread.
        if (pauses.size() == 11)
            cfg::store_nat_type(1);
    };
    set_network_probe_settings(settings_);
    nat_test_thread();
    EXPECT_EQ(pauses, (std::vector<int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
    EXPECT_EQ(log.count("test nat: refused here"), 12u);
    EXPECT_FALSE(nat_test_running().load());
}

TEST_F(NatTestFixture, ThreadEndsAfterOneFailureWhenATypeIsKnown) {
    cfg::store_nat_type(1);
    FakeRendezvousServer server(fixed_ports({}));
    use_server(server);
    int sleeps = 0;
    settings_.sleep_between_attempts = [&](std::chrono::seconds) { ++sleeps; };
    set_network_probe_settings(settings_);
    nat_test_thread();
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(cfg::nat_type(), 1);
    EXPECT_EQ(server.connections().size(), 1u);
}

TEST_F(NatTestFixture, NotDirectStoresSymmetricWithoutTraffic) {
    FakeRendezvousServer server(korvel::testing::echo_port_responder());
    use_server(server);
    cfg::store_proxy_settings(cfg::Socks5Server{"127.0.0.1:1", "", ""});
    nat_test_thread();
    EXPECT_EQ(cfg::nat_type(), 2);
    EXPECT_TRUE(server.connections().empty());
}

TEST_F(NatTestFixture, RunningFlagKeepsASecondThreadOutAndIsReleasedOnAnyEnd) {
    FakeRendezvousServer server(korvel::testing::echo_port_responder());
    use_server(server);
    nat_test_running().store(true);
    nat_test_thread();
    EXPECT_TRUE(server.connections().empty()) << "a second thread ends at once";
    EXPECT_TRUE(nat_test_running().load()) << "and leaves the flag to its owner";
    nat_test_running().store(false);

    korvel::testing::LogCapture log;
    settings_.connect = [](auto, std::string,
                           uint64_t) -> boost::asio::awaitable<RendezvousStreamResult> {
        throw std::runtime_error("unexpected");
        co_return qel_common::Error();
    };
    set_network_probe_settings(settings_);
    nat_test_thread();
    EXPECT_FALSE(nat_test_running().load());
    EXPECT_TRUE(log.contains("test nat: unexpected"));
}

TEST(NatTestText, ReadableDuration) {
    EXPECT_EQ(readable_duration(std::chrono::microseconds(1500)), "1.500ms");
    EXPECT_EQ(readable_duration(std::chrono::milliseconds(2500)), "2.500s");
    EXPECT_EQ(readable_duration(std::chrono::nanoseconds(1500)), "1.500µs");
}

}  // namespace
}  // namespace libkorvel::common
