// The latency test over websocket through the real binary while the name server holds its answers:
// the service runs in a mount namespace of the test's own whose resolv.conf names a loopback
// server of the test, which answers only when the test lets it. All four lookups must be in
// flight at once, the service must answer its clients meanwhile, and answers that come after the
// probes' time limit must find a process that is still there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testsupport/isolated_service.h"
#include "testsupport/temp_home.h"

namespace korvel::e2e {
namespace {

using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::options_message;
using namespace std::chrono_literals;

constexpr const char* kNameServerAddress = "127.0.0.77";

// A DNS server on UDP port 53 of a loopback address: names under .test have the address
// 127.0.0.1 (and no IPv6 address); queries wait until release() unless it was called before.
class HeldNameServer {
  public:
    HeldNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, kNameServerAddress, &address.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        thread_ = std::thread([this] { serve(); });
    }
    ~HeldNameServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool listening() const { return thread_.joinable(); }
    void release() { released_ = true; }
    std::set<std::string> names_asked() {
        std::lock_guard lock(mutex_);
        return names_;
    }

  private:
    struct Query {
        std::vector<uint8_t> bytes;
        sockaddr_in from;
    };

    void serve() {
        std::vector<Query> held;
        while (!stop_) {
            if (released_) {
                for (const auto& query : held)
                    answer(query);
                held.clear();
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            Query query{std::vector<uint8_t>(512), {}};
            socklen_t length = sizeof query.from;
            const ssize_t n = recvfrom(fd_, query.bytes.data(), query.bytes.size(), 0,
                                       reinterpret_cast<sockaddr*>(&query.from), &length);
            if (n < 17)
                continue;
            query.bytes.resize(static_cast<size_t>(n));
            held.push_back(std::move(query));
            std::lock_guard lock(mutex_);
            names_.insert(question_name(held.back().bytes));
        }
    }

    static std::string question_name(const std::vector<uint8_t>& bytes) {
        std::string name;
        for (size_t i = 12; i < bytes.size() && bytes[i] != 0; i += bytes[i] + 1) {
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char*>(&bytes[i + 1]),
                        std::min<size_t>(bytes[i], bytes.size() - i - 1));
        }
        return name;
    }

    void answer(const Query& query) const {
        // The question runs to its terminating zero label plus type and class.
        size_t end = 12;
        while (end < query.bytes.size() && query.bytes[end] != 0)
            end += query.bytes[end] + 1;
        end += 5;
        if (end > query.bytes.size())
            return;
        const uint16_t type =
            static_cast<uint16_t>(query.bytes[end - 4] << 8 | query.bytes[end - 3]);
        const std::string name = question_name(query.bytes);
        const bool known = name.size() > 5 && name.ends_with(".test");
        std::vector<uint8_t> reply(query.bytes.begin(), query.bytes.begin() + end);
        const bool with_address = known && type == 1;
        // Response, recursion desired and available; NXDOMAIN for other names.
        reply[2] = 0x81;
        reply[3] = known ? 0x80 : 0x83;
        reply[6] = 0;
        reply[7] = with_address ? 1 : 0;
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (with_address) {
            const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            reply.insert(reply.end(), std::begin(record), std::end(record));
        }
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
               sizeof query.from);
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::mutex mutex_;
    std::set<std::string> names_;
};

// Gives this process (and so the service it starts) a mount namespace in which /etc/resolv.conf
// names the held server and /etc/hosts knows no .test name. Under ctest every test is a process
// of its own, so the namespace ends with the test.
bool enter_private_resolver(const std::filesystem::path& folder) {
    const auto resolv = folder / "resolv.conf";
    const auto hosts = folder / "hosts";
    korvel::testing::write_file(resolv, std::string("nameserver ") + kNameServerAddress +
                                            "\noptions timeout:30 attempts:1\n");
    korvel::testing::write_file(hosts, "127.0.0.1 localhost\n::1 localhost\n");
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
           mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

TEST(SlowNameServer, WebsocketLatencyProbesLookUpAtOnceAndOutliveTheirLimit) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace and port 53";
    korvel::testing::TempHome folder;
    if (!enter_private_resolver(folder.path()))
        GTEST_SKIP() << "cannot make a mount namespace here";
    HeldNameServer names;
    ASSERT_TRUE(names.listening()) << "cannot listen on " << kNameServerAddress << ":53";

    IsolatedServiceOptions options;
    options.environment["KORVEL_TEST_RENDEZVOUS_TIME_LIMIT_MS"] = "1500";
    options.start = false;
    IsolatedService service(options);
    // A server list is taken from the options only from serial 4 on.
    std::filesystem::create_directories(service.config_folder());
    korvel::testing::write_file(service.config_file("2"), "serial = 7\n");
    service.start();
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    auto ask = [&](const std::string& text) {
        return korvel::testing::request(*client, text).value_or("<no reply>");
    };

    const std::set<std::string> slow = {"slow1.test", "slow2.test", "slow3.test", "slow4.test"};
    std::string list;
    for (const auto& name : slow)
        list += (list.empty() ? "" : ",") + name + ":21116";
    ask(options_message({{"rendezvous-servers", list}, {"allow-websocket", "Y"}}));
    ASSERT_TRUE(client->send_frame(R"({"t":"TestRendezvousServer"})"));  // never answered

    // The four lookups are asked for together, none waiting behind another.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::set<std::string> asked;
    while (std::chrono::steady_clock::now() < deadline) {
        asked = names.names_asked();
        if (std::includes(asked.begin(), asked.end(), slow.begin(), slow.end()))
            break;
        std::this_thread::sleep_for(20ms);
    }
    for (const auto& name : slow)
        EXPECT_TRUE(asked.count(name)) << name << " was not asked for while the others waited";

    // While every lookup hangs the service answers, and past the probes' limit it is still there.
    EXPECT_EQ(ask(R"({"t":"Config","c":["rendezvous_servers",null]})"),
              R"({"t":"Config","c":["rendezvous_servers",")" + list + "\"]}");
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(service.running()) << service.console_text();
    // The abandoned lookups now finish; their results go nowhere.
    names.release();
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(service.running()) << service.console_text();
    EXPECT_EQ(ask(R"({"t":"Config","c":["rendezvous_servers",null]})"),
              R"({"t":"Config","c":["rendezvous_servers",")" + list + "\"]}");
}

}  // namespace
}  // namespace korvel::e2e
