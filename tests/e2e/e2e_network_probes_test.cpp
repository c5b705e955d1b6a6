// The network probes through the real binary: the NAT-type test against a fake rendezvous server
// on loopback, started only by flips of the direct-connection state; the latency test on
// request; the public-IPv6 probe against coturn and a scripted STUN peer. Results are read back
// over the socket as the GUI would, log lines from the service's log file.

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/fake_rendezvous_server.h"
#include "testsupport/isolated_service.h"
#include "testsupport/stun_peers.h"

namespace korvel::e2e {
namespace {

using korvel::testing::FakeConnection;
using korvel::testing::FakeRendezvousServer;
using korvel::testing::FakeReply;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using namespace std::chrono_literals;

std::string options_message(const std::vector<std::pair<std::string, std::string>>& options) {
    std::string text = R"({"t":"Options","c":{)";
    for (size_t i = 0; i < options.size(); ++i)
        text += (i ? "," : "") + ("\"" + options[i].first + "\":\"" + options[i].second + "\"");
    return text + "}}";
}

class NetworkProbes : public ::testing::Test {
  protected:
    void start(IsolatedServiceOptions options = {}) {
        options.environment["KORVEL_LOG"] = "debug";
        service_.emplace(options);
        auto client = service_->connect();
        ASSERT_TRUE(client) << service_->console_text();
        client_.emplace(std::move(*client));
    }
    std::string ask(const std::string& text) {
        return korvel::testing::request(*client_, text).value_or("<no reply>");
    }
    int nat_type() {
        const std::string reply = ask(R"({"t":"NatType"})");
        const std::string prefix = R"({"t":"NatType","c":)";
        return reply.rfind(prefix, 0) == 0 ? std::atoi(reply.c_str() + prefix.size()) : -1;
    }
    bool wait_for_nat_type(int expected, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (nat_type() == expected)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string config_item(const std::string& name) {
        return ask(R"({"t":"Config","c":[")" + name + R"(",null]})");
    }

    std::optional<IsolatedService> service_;
    std::optional<FrameClient> client_;
};

TEST_F(NetworkProbes, FlipsStartTheNatTestAndItsResultsLand) {
    const std::string closed = "127.0.0.2:5";
    FakeRendezvousServer server([&](const FakeConnection& c, size_t) {
        FakeReply reply;
        reply.frames.push_back(korvel::testing::nat_reply_payload(
            c.peer_port, std::pair(7, std::vector<std::string>{closed, "127.0.0.1:1"})));
        return reply;
    });
    ASSERT_TRUE(server.listening());
    start();
    const std::string custom = server.endpoint();

    // Setting the server leaves connections direct: nothing starts.
    EXPECT_EQ(ask(options_message({{"custom-rendezvous-server", custom}})),
              R"({"t":"Options","c":null})");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(server.connections().empty());
    EXPECT_FALSE(service_->wait_for_log("Testing nat", 0ms));

    // To not direct: SYMMETRIC at once, without a connection.
    ask(options_message({{"custom-rendezvous-server", custom}, {"allow-websocket", "Y"}}));
    EXPECT_TRUE(wait_for_nat_type(2));
    EXPECT_TRUE(server.connections().empty());

    // Back to direct: the test runs against the server.
    ask(options_message({{"custom-rendezvous-server", custom}}));
    ASSERT_TRUE(server.wait_for_connections(2)) << service_->log_text();
    EXPECT_TRUE(wait_for_nat_type(1));
    auto connections = server.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].listen_port, server.port());
    EXPECT_EQ(connections[1].listen_port, server.port() - 1);
    EXPECT_EQ(connections[1].peer_port, connections[0].peer_port);
    EXPECT_EQ(connections[0].request, std::string("\xA2\x01\x02\x08\x03", 5)) << "serial 3";

    EXPECT_TRUE(service_->wait_for_log("Tested nat type: ASYMMETRIC in "));
    EXPECT_TRUE(service_->wait_for_log("Got nat response from " + custom +
                                       ": port=" + std::to_string(connections[0].peer_port)));
    const std::string options = ask(R"({"t":"Options"})");
    EXPECT_NE(options.find(R"("local-ip-addr":"127.0.0.1")"), std::string::npos) << options;
    EXPECT_NE(options.find("\"rendezvous-servers\":\"" + closed + ",127.0.0.1:1\""),
              std::string::npos)
        << options;
}

TEST_F(NetworkProbes, ExchangesWithoutAReplyOpenNoSecondConnection) {
    struct Case {
        const char* name;
        FakeReply reply;
    };
    FakeReply closed;
    FakeReply two_member25;
    two_member25.frames = {korvel::testing::member25_payload(), korvel::testing::member25_payload(),
                           korvel::testing::nat_reply_payload(40000)};
    const Case cases[] = {{"closed without reply", closed}, {"two EnvelopeMember25", two_member25}};
    for (const Case& c : cases) {
        FakeRendezvousServer server([&](const FakeConnection&, size_t) { return c.reply; });
        ASSERT_TRUE(server.listening());
        start();
        const std::string custom = server.endpoint();
        ask(options_message({{"custom-rendezvous-server", custom}, {"allow-websocket", "Y"}}));
        EXPECT_TRUE(wait_for_nat_type(2)) << c.name;
        ask(options_message({{"custom-rendezvous-server", custom}}));
        EXPECT_TRUE(server.wait_for_connections(1)) << c.name;
        EXPECT_TRUE(service_->wait_for_log("Testing nat ...")) << c.name;
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(server.connections().size(), 1u) << c.name;
        EXPECT_EQ(nat_type(), 2) << c.name << ": a known type ends the thread after one attempt";
        client_.reset();
        service_.reset();
    }
}

TEST_F(NetworkProbes, LatencyTestKeepsTheServerThatAnswers) {
    std::string closed;
    {
        FakeRendezvousServer gone(korvel::testing::echo_port_responder());
        closed = gone.endpoint();
    }
    FakeRendezvousServer open(korvel::testing::echo_port_responder());
    // The NAT test's server hands over the list to measure, with a serial above 3.
    FakeRendezvousServer server([&](const FakeConnection& c, size_t) {
        FakeReply reply;
        reply.frames.push_back(korvel::testing::nat_reply_payload(
            c.peer_port, std::pair(7, std::vector<std::string>{closed, open.endpoint()})));
        return reply;
    });
    ASSERT_TRUE(server.listening() && open.listening());
    start();
    const std::string custom = server.endpoint();
    ask(options_message({{"custom-rendezvous-server", custom}, {"allow-websocket", "Y"}}));
    ask(options_message({{"custom-rendezvous-server", custom}}));
    ASSERT_TRUE(wait_for_nat_type(1));
    // Without the custom server the list holds both servers; the option map is replaced
    // whole, so the list the update stored is given again.
    ask(options_message({{"rendezvous-servers", closed + "," + open.endpoint()}}));
    EXPECT_EQ(config_item("rendezvous_servers"), R"({"t":"Config","c":["rendezvous_servers",")" +
                                                     closed + "," + open.endpoint() + "\"]}");
    ask(R"({"t":"TestRendezvousServer"})");
    const std::string expected = R"({"t":"Config","c":["rendezvous_server",")" + open.endpoint() +
                                 "," + closed + "," + open.endpoint() + "\"]}";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string reply;
    while (std::chrono::steady_clock::now() < deadline) {
        reply = config_item("rendezvous_server");
        if (reply == expected)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(reply, expected);
    EXPECT_TRUE(service_->wait_for_log("Update rendezvous_server in config to " + open.endpoint()));
    EXPECT_TRUE(open.wait_for_connections(0));
}

TEST_F(NetworkProbes, Ipv6ProbeLogsWhatTheStunServersSay) {
    korvel::testing::Coturn coturn;
    if (!coturn.running())
        GTEST_SKIP() << "turnserver (coturn) is not installed or did not start";
    korvel::testing::ScriptedUdpPeer v4([](const std::string& r) {
        return std::vector{korvel::testing::stun_success(r, "192.0.2.1", 3478)};
    });
    struct Case {
        std::string servers;
        std::string line;
    };
    const Case cases[] = {
        {coturn.endpoint() + "," + coturn.endpoint() + "," + coturn.endpoint(),
         "Found public IPv6 address via STUN server " + coturn.endpoint() + ": [::1]:0"},
        {v4.endpoint() + "," + v4.endpoint() + "," + v4.endpoint(),
         "Failed to get public IPv6 address: STUN server returned non-IPv6 address: "
         "192.0.2.1:3478"},
    };
    for (const Case& c : cases) {
        IsolatedServiceOptions options;
        options.environment["KORVEL_TEST_STUN_SERVERS"] = c.servers;
        start(options);
        EXPECT_FALSE(service_->wait_for_log("IPv6 address", 300ms)) << "no probe at start";
        ask(options_message(
            {{"custom-rendezvous-server", "127.0.0.1:1"}, {"allow-websocket", "Y"}}));
        EXPECT_TRUE(service_->wait_for_log(c.line, 15s)) << service_->log_text();
        EXPECT_FALSE(service_->wait_for_log("Found public IPv6 address locally", 0ms));
        client_.reset();
        service_.reset();
    }
}

}  // namespace
}  // namespace korvel::e2e
