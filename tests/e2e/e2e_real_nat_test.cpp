// The NAT-type test and the public-IPv6 probe through a real Linux NAT: the service runs in a
// network namespace behind a router namespace that masquerades towards a far namespace, where the
// fake rendezvous server and coturn listen. Port-preserving masquerade must read as ASYMMETRIC,
// fully random ports as SYMMETRIC; the service's documentation-range IPv6 address is public to
// the local check and is what coturn reports. Every namespace is removed at the end, also on
// failure; without the rights to make them the test is skipped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testsupport/fake_rendezvous_server.h"
#include "testsupport/isolated_service.h"
#include "testsupport/stun_peers.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;

// Runs a command with fixed arguments; its exit status.
int run(std::vector<std::string> args) {
    // The program is started directly, with no shell in between, so the semicolons and braces of
    // the nft rules arrive as one plain argument.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Both output streams are discarded; callers learn of a failure from the exit status
        // alone.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // `execvp` wants writable pointers and a closing null. They point into `args`, the child's
        // own copy, which lives until the program is replaced.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program that cannot be started gives 127, one ended by a signal gives -1. Callers only
    // need to compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Three namespaces (service, router, far) joined by two veth pairs:
//   service 198.51.100.2 / 2001:db8:1::2 -- router -- 203.0.113.2 / 2001:db8:2::2 far
// The router forwards both families and masquerades IPv4 leaving towards the far side.
class NatNetwork {
  public:
    // Stops at the first failure without throwing. The caller then asks `made()`, which is false
    // when the namespaces could not be created, and `ready()`, which is false when any later step
    // failed.
    explicit NatNetwork(const std::string& masquerade) {
        // The process number keeps the names of parallel runs apart, and is short enough for the
        // 15 characters Linux allows an interface name.
        const std::string id = std::to_string(::getpid());
        service = "krv" + id + "s";
        router = "krv" + id + "r";
        far = "krv" + id + "f";
        for (const auto& ns : {service, router, far}) {
            if (run({"ip", "netns", "add", ns}) != 0)
                return;
            // Noted only after success, so the destructor removes just the namespaces that this
            // object created.
            made_.push_back(ns);
        }
        const std::string a = "k" + id + "a", b = "k" + id + "b", c = "k" + id + "c",
                          d = "k" + id + "d";
        // The order matters: the links must exist before they get addresses, and the interfaces
        // must be up before a route through them is accepted. `nodad` skips duplicate address
        // detection, so the IPv6 addresses can be used at once. Only the IPv4 table gets a
        // masquerade rule, on the router's far interface `c`; IPv6 passes with its addresses
        // unchanged.
        std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", a, "netns", service, "type", "veth", "peer", "name", b, "netns",
             router},
            {"ip", "link", "add", c, "netns", router, "type", "veth", "peer", "name", d, "netns",
             far},
            {"ip", "-n", service, "addr", "add", "198.51.100.2/24", "dev", a},
            {"ip", "-n", service, "-6", "addr", "add", "2001:db8:1::2/64", "dev", a, "nodad"},
            {"ip", "-n", router, "addr", "add", "198.51.100.1/24", "dev", b},
            {"ip", "-n", router, "-6", "addr", "add", "2001:db8:1::1/64", "dev", b, "nodad"},
            {"ip", "-n", router, "addr", "add", "203.0.113.1/24", "dev", c},
            {"ip", "-n", router, "-6", "addr", "add", "2001:db8:2::1/64", "dev", c, "nodad"},
            {"ip", "-n", far, "addr", "add", "203.0.113.2/24", "dev", d},
            {"ip", "-n", far, "-6", "addr", "add", "2001:db8:2::2/64", "dev", d, "nodad"},
            {"ip", "-n", service, "link", "set", "lo", "up"},
            {"ip", "-n", router, "link", "set", "lo", "up"},
            {"ip", "-n", far, "link", "set", "lo", "up"},
            {"ip", "-n", service, "link", "set", a, "up"},
            {"ip", "-n", router, "link", "set", b, "up"},
            {"ip", "-n", router, "link", "set", c, "up"},
            {"ip", "-n", far, "link", "set", d, "up"},
            {"ip", "-n", service, "route", "add", "default", "via", "198.51.100.1"},
            {"ip", "-n", service, "-6", "route", "add", "default", "via", "2001:db8:1::1"},
            {"ip", "-n", far, "route", "add", "default", "via", "203.0.113.1"},
            {"ip", "-n", far, "-6", "route", "add", "default", "via", "2001:db8:2::1"},
            {"ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
            {"ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"},
            {"ip", "netns", "exec", router, "nft",
             "add table ip krv; add chain ip krv post { type nat hook postrouting priority 100; }; "
             "add rule ip krv post oifname " +
                 c + " " + masquerade},
        };
        for (auto& step : steps) {
            if (run(step) != 0) {
                failed_step_ = step.back();
                return;
            }
        }
        ready_ = true;
    }
    // Also undoes a partial set-up. The virtual interfaces disappear together with the namespaces
    // that hold them.
    ~NatNetwork() {
        for (const auto& ns : made_)
            run({"ip", "netns", "del", ns});
    }
    bool made() const { return made_.size() == 3; }
    bool ready() const { return ready_; }
    const std::string& failed_step() const { return failed_step_; }

    std::string service, router, far;

  private:
    std::vector<std::string> made_;
    bool ready_ = false;
    std::string failed_step_;
};

TEST(RealNat, TypeAndPublicIpv6ThroughARouter) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root; this test runs in CI as root";
    struct Case {
        const char* masquerade;
        int nat_type;
    };
    // The same path with two port policies: kept ports must give type 1, random ports type 2.
    const Case cases[] = {{"masquerade", 1}, {"masquerade fully-random", 2}};
    for (const Case& c : cases) {
        // Declared first in the loop and so destroyed last: the service and both servers are gone
        // before their namespaces are deleted. Each case builds a fresh network.
        NatNetwork network(c.masquerade);
        if (!network.made())
            GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
        // Lacking namespaces only skips the test, but once they exist a failed step is an error.
        ASSERT_TRUE(network.ready()) << "network set-up failed at: " << network.failed_step();

        korvel::testing::FakeRendezvousServer server(korvel::testing::echo_port_responder(),
                                                     "203.0.113.2", network.far);
        ASSERT_TRUE(server.listening());
        korvel::testing::Coturn coturn("2001:db8:2::2", network.far);
        // Remembered and reported only at the end, so the NAT part is still tested when coturn
        // does not start.
        const bool with_stun = coturn.running();

        korvel::testing::IsolatedServiceOptions options;
        // Start is delayed so that it can happen inside the service namespace below. The test
        // itself stays outside and reaches the service through its socket path.
        options.start = false;
        options.environment["KORVEL_LOG"] = "debug";
        options.environment["KORVEL_TEST_STUN_SERVERS"] =
            coturn.endpoint() + "," + coturn.endpoint() + "," + coturn.endpoint();
        // Websocket transport on by default, so the first change below flips to direct.
        options.extra_custom_members = R"("default-settings":{"allow-websocket":"Y"})";
        korvel::testing::IsolatedService service(options);
        ASSERT_TRUE(korvel::testing::run_in_netns(network.service, [&] { service.start(); }));
        auto client = service.connect();
        ASSERT_TRUE(client) << service.console_text();

        const std::string set = R"({"t":"Options","c":{"custom-rendezvous-server":")" +
                                server.endpoint() + R"(","allow-websocket":"N"}})";
        ASSERT_TRUE(korvel::testing::request(*client, set));
        // Two connections are needed because the type shows only in comparing the ports they
        // arrive from.
        ASSERT_TRUE(server.wait_for_connections(2)) << service.log_text();
        const auto connections = server.connections();
        EXPECT_EQ(connections[0].peer_address, "203.0.113.1") << "seen through the router";

        std::string reply;
        // The NAT test runs after the options reply, so the type is polled, with up to 200 tries
        // 50 ms apart, about ten seconds.
        for (int i = 0; i < 200; ++i) {
            reply = korvel::testing::request(*client, R"({"t":"NatType"})").value_or("");
            if (reply == R"({"t":"NatType","c":)" + std::to_string(c.nat_type) + "}")
                break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(reply, R"({"t":"NatType","c":)" + std::to_string(c.nat_type) + "}")
            << c.masquerade;
        // Checks the network itself, apart from the service's verdict: the far side must see equal
        // source ports exactly in the case where type 1 is expected.
        EXPECT_EQ(connections[0].peer_port == connections[1].peer_port, c.nat_type == 1)
            << c.masquerade;
        const std::string all =
            korvel::testing::request(*client, R"({"t":"Options"})").value_or("");
        // The service adds this option itself. It must be the address before translation, not the
        // router's 203.0.113.1.
        EXPECT_NE(all.find(R"("local-ip-addr":"198.51.100.2")"), std::string::npos) << all;

        // The STUN check after this expects the same address, since the router does not translate
        // IPv6.
        EXPECT_TRUE(service.wait_for_log("Found public IPv6 address locally: [2001:db8:1::2]:0"))
            << service.log_text();
        if (with_stun)
            EXPECT_TRUE(service.wait_for_log("Found public IPv6 address via STUN server " +
                                             coturn.endpoint() + ": [2001:db8:1::2]:0"))
                << service.log_text();
        else
            ADD_FAILURE() << "coturn did not start in the far namespace";
    }
}

}  // namespace
}  // namespace korvel::e2e
