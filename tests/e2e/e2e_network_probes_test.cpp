// The network probes through the real binary: the NAT-type test against a fake rendezvous server
// on loopback, started only by flips of the direct-connection state; the latency test on
// request; the public-IPv6 probe against coturn and a scripted STUN peer; a hostile rendezvous
// server. Results are read back over the socket as the GUI would, log lines from the service's
// log file.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testsupport/fake_rendezvous_server.h"
#include "testsupport/isolated_service.h"
#include "testsupport/stun_peers.h"
#include "testsupport/temp_home.h"

namespace korvel::e2e {
namespace {

using korvel::testing::FakeConnection;
using korvel::testing::FakeRendezvousServer;
using korvel::testing::FakeReply;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::options_message;
using namespace std::chrono_literals;

// Resident memory of a process in KiB.
long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            break;
        }
    }
    return value;
}

// Sockets a process holds.
size_t socket_count(pid_t pid) {
    size_t count = 0;
    std::error_code ec;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(it->path(), link_error);
        if (!link_error && target.string().starts_with("socket:"))
            ++count;
    }
    return count;
}

// Asks the service something small again and again while `watching` holds; every request must
// be answered. Keeps the slowest answer's time.
class Prober {
  public:
    explicit Prober(FrameClient& client) : client_(client) {}
    bool ask() {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = korvel::testing::request(client_, R"({"t":"NatType"})");
        slowest_ = std::max(slowest_, std::chrono::steady_clock::now() - start);
        ++asked_;
        return reply.has_value();
    }
    void report(const char* name) const {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(slowest_).count();
        ::testing::Test::RecordProperty(std::string(name) + "_slowest_answer_us",
                                        static_cast<int>(us));
        std::printf("%s: %zu requests, slowest answer %lld us\n", name, asked_,
                    static_cast<long long>(us));
    }

  private:
    FrameClient& client_;
    std::chrono::steady_clock::duration slowest_{};
    size_t asked_ = 0;
};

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
    // Setting the custom server, leaving direct connections and coming back starts a NAT test
    // against it.
    void start_nat_test(const std::string& server) {
        ask(options_message({{"custom-rendezvous-server", server}}));
        ask(options_message({{"custom-rendezvous-server", server}, {"allow-websocket", "Y"}}));
        ask(options_message({{"custom-rendezvous-server", server}}));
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

// A hostile rendezvous server: a frame announced as a gibibyte is not buffered, a server list
// too long for a reply is refused and a fitting one cut to what is kept, and a long list of
// servers that hang is probed only so many at a time. The service answers its clients
// throughout; how long the slowest answer took is reported, not judged.

TEST_F(NetworkProbes, AFrameAnnouncedAsAGibibyteIsNotBuffered) {
    // A first NAT test is answered as a real server would, so that the memory a test's thread
    // costs is counted before. Then a four-byte header announcing 2^30 - 1 bytes, and 16 MiB of
    // them, the connection held.
    const uint32_t header = (0x3FFFFFFFu << 2) | 3;
    std::string announced(reinterpret_cast<const char*>(&header), 4);
    const auto echo = korvel::testing::echo_port_responder();
    FakeRendezvousServer server([&](const FakeConnection& c, size_t index) {
        if (index < 2)
            return echo(c, index);
        FakeReply reply;
        reply.raw = announced + std::string(16 << 20, 'x');
        reply.close = false;
        return reply;
    });
    ASSERT_TRUE(server.listening());
    start();
    Prober prober(*client_);
    start_nat_test(server.endpoint());
    ASSERT_TRUE(wait_for_nat_type(1)) << service_->log_text();
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(prober.ask());
    const long before = resident_kib(service_->pid());
    start_nat_test(server.endpoint());
    ASSERT_TRUE(server.wait_for_connections(3)) << service_->log_text();
    // Unbounded, the service would take in all 16 MiB within this second. A quarter of that is
    // the bound: the allocator's own growth while the service keeps answering (a new thread's
    // arena, a sanitizer's quarantine) has reached 1.7 MiB on a loaded machine.
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(prober.ask());
        std::this_thread::sleep_for(20ms);
    }
    const long after = resident_kib(service_->pid());
    EXPECT_LT(after - before, 4 * 1024) << "resident KiB before " << before << ", after " << after;
    EXPECT_TRUE(service_->running());
    prober.report("gibibyte_frame");
}

TEST_F(NetworkProbes, AServerListTooLongForAReplyIsRefusedAndAFittingOneIsCut) {
    std::vector<std::string> huge;
    for (int i = 0; i < 100000; ++i)
        huge.push_back("server" + std::to_string(i) + ".example.test:21116");
    std::vector<std::string> fitting(huge.begin(), huge.begin() + 2000);
    std::atomic<bool> send_fitting{false};
    FakeRendezvousServer server([&](const FakeConnection& c, size_t) {
        FakeReply reply;
        reply.frames.push_back(korvel::testing::nat_reply_payload(
            c.peer_port, std::pair(7, send_fitting ? fitting : huge)));
        return reply;
    });
    ASSERT_TRUE(server.listening());
    start();
    Prober prober(*client_);
    start_nat_test(server.endpoint());
    ASSERT_TRUE(server.wait_for_connections(1)) << service_->log_text();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(prober.ask());
        std::this_thread::sleep_for(20ms);
    }
    // The 1.9 MB reply is no reply: nothing of it is stored.
    const std::string options = ask(R"({"t":"Options"})");
    EXPECT_EQ(options.find("rendezvous-servers"), std::string::npos) << options.substr(0, 200);

    send_fitting = true;
    start_nat_test(server.endpoint());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string stored;
    while (std::chrono::steady_clock::now() < deadline) {
        stored = ask(R"({"t":"Options"})");
        if (stored.find("rendezvous-servers") != std::string::npos)
            break;
        EXPECT_TRUE(prober.ask());
        std::this_thread::sleep_for(50ms);
    }
    std::string expected;
    for (size_t i = 0; i < 8; ++i)
        expected += (i ? "," : "") + fitting[i];
    EXPECT_NE(stored.find("\"rendezvous-servers\":\"" + expected + "\""), std::string::npos)
        << stored.substr(0, 400);
    EXPECT_LT(std::filesystem::file_size(service_->config_file("2")), 100u * 1024);
    prober.report("server_list");
}

TEST_F(NetworkProbes, ALongListOfServersThatHangIsProbedSixtyFourAtATime) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a firewall rule";
    // A port of this test's (bound, so no one else gets it) whose connection attempts the
    // firewall drops: each hangs until the probe's limit.
    const int reserved = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(reserved, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::string hanging = "127.0.0.1:" + port;
    const std::string table = "korvel_hang_" + std::to_string(::getpid());
    const std::string rule =
        "nft add table inet " + table + " && nft add chain inet " + table +
        " input '{ type filter hook input priority 0; }' && nft add rule inet " + table +
        " input iif lo tcp dport " + port + " drop";
    if (std::system((rule + " 2>/dev/null").c_str()) != 0) {
        (void)std::system(("nft delete table inet " + table + " 2>/dev/null").c_str());
        GTEST_SKIP() << "cannot add a firewall rule here";
    }
    struct RemoveTable {
        std::string table;
        ~RemoveTable() { (void)std::system(("nft delete table inet " + table).c_str()); }
    } remove_table{table};

    IsolatedServiceOptions options;
    options.environment["KORVEL_TEST_RENDEZVOUS_TIME_LIMIT_MS"] = "300";
    options.start = false;
    service_.emplace(options);
    // A server list is taken from the options only from serial 4 on.
    std::filesystem::create_directories(service_->config_folder());
    korvel::testing::write_file(service_->config_file("2"), "serial = 7\n");
    service_->start();
    auto client = service_->connect();
    ASSERT_TRUE(client) << service_->console_text();
    client_.emplace(std::move(*client));
    Prober prober(*client_);

    std::string list;
    for (int i = 0; i < 640; ++i)
        list += (i ? "," : "") + hanging;
    ask(options_message({{"rendezvous-servers", list}}));
    const size_t baseline = socket_count(service_->pid());
    // Not answered: sent, not asked.
    ASSERT_TRUE(client_->send_frame(R"({"t":"TestRendezvousServer"})"));
    size_t most = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool saw_full = false;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t now = socket_count(service_->pid());
        most = std::max(most, now > baseline ? now - baseline : 0);
        saw_full = saw_full || most >= 60;
        if (saw_full && now <= baseline)
            break;  // the test is over
        EXPECT_TRUE(prober.ask());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(saw_full) << "at most " << most << " connections at once";
    EXPECT_LE(most, 64u);
    ::close(reserved);
    prober.report("hanging_servers");
}

}  // namespace
}  // namespace korvel::e2e
