// The public-IPv6 probe against coturn on ::1 and a scripted UDP peer: the STUN answers that count
// and those that are ignored, the race between three servers, the freshness guard and the log
// lines of each ending.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "qel_common/src/run_to_completion.h"
#include "src/probes/ipv6_probe.h"
#include "src/probes/stun_client.h"
#include "testsupport/log_capture.h"
#include "testsupport/stun_peers.h"

namespace libkorvel::common {
namespace {

using boost::asio::ip::make_address;
using korvel::testing::Coturn;
using korvel::testing::ScriptedUdpPeer;

TEST(Ipv6Public, OnlyGlobalUnicastCounts) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"2001:db8::5", true},  {"2a00:1450::1", true},
        {"3fff:ffff::1", true}, {"::", false},
        {"::1", false},         {"fe80::1", false},
        {"fc00::1", false},     {"fd12:3456::1", false},
        {"ff02::1", false},     {"::ffff:192.0.2.1", false},
        {"4000::1", false},     {"192.0.2.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_public_ipv6(make_address(c.address)), c.is_public) << c.address;
}

TEST(StunAnswer, ReadsOnlyTheAnswerToItsOwnRequest) {
    StunTransactionId id;
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(i + 1);
    const std::string request(reinterpret_cast<const char*>(stun_binding_request(id, "x").data()),
                              20);
    auto read = [&](const std::string& datagram) {
        return read_stun_binding_answer(
            qel_common::ByteView(reinterpret_cast<const uint8_t*>(datagram.data()),
                                 datagram.size()),
            id);
    };
    using korvel::testing::stun_success;
    auto xored = read(stun_success(request, "2001:db8::5", 40000));
    ASSERT_TRUE(xored && xored->ok());
    EXPECT_EQ(socket_address_text(xored->value()), "[2001:db8::5]:40000");
    auto plain = read(stun_success(request, "2001:db8::7", 5, false));
    ASSERT_TRUE(plain && plain->ok());
    EXPECT_EQ(socket_address_text(plain->value()), "[2001:db8::7]:5");
    auto v4 = read(stun_success(request, "192.0.2.1", 3478));
    ASSERT_TRUE(v4 && v4->ok());
    EXPECT_EQ(socket_address_text(v4->value()), "192.0.2.1:3478");

    std::string error_answer = stun_success(request, "2001:db8::5", 1);
    error_answer[1] = 0x11;  // 0x0111, binding error
    std::string bad_cookie = stun_success(request, "2001:db8::5", 1);
    bad_cookie[4] ^= 1;
    std::string long_length = stun_success(request, "2001:db8::5", 1);
    long_length[3] = static_cast<char>(long_length[3] + 4);
    const std::string ignored[] = {
        "",           request,
        error_answer, bad_cookie,
        long_length,  korvel::testing::stun_success_other_transaction(request, "2001:db8::5", 1),
    };
    for (const std::string& datagram : ignored)
        EXPECT_FALSE(read(datagram).has_value()) << datagram.size();

    std::string no_address = request;
    no_address[0] = 0x01;
    no_address[1] = 0x01;
    no_address[2] = 0;
    no_address[3] = 0;
    auto unreadable = read(no_address);
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_FALSE(unreadable->ok());
}

TEST(StunRequest, CarriesSoftwarePadded) {
    StunTransactionId id{};
    auto request = stun_binding_request(id, "abcde");
    ASSERT_EQ(request.size(), 20u + 4 + 8);
    EXPECT_EQ(request[3], 12);  // message length
    EXPECT_EQ(request[20], 0x80);
    EXPECT_EQ(request[21], 0x22);
    EXPECT_EQ(request[23], 5);
    EXPECT_EQ(std::string(request.begin() + 24, request.begin() + 29), "abcde");
}

StunQuerySettings quick_query() {
    return {std::chrono::milliseconds(1500), std::chrono::milliseconds(100), "korvel-test"};
}

TEST(StunQuery, RealServerReportsTheLoopbackAddress) {
    Coturn coturn;
    if (!coturn.running())
        GTEST_SKIP() << "turnserver (coturn) is not installed or did not start";
    auto result = qel_common::run_to_completion(stun_ipv6_query(coturn.endpoint(), quick_query()));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->first, coturn.endpoint());
    EXPECT_EQ(result->second.address(), make_address("::1"));
    EXPECT_NE(result->second.port(), 0);
}

TEST(StunQuery, ScriptedAnswers) {
    struct Case {
        const char* name;
        ScriptedUdpPeer::Script script;
        std::string error;  // empty: success with [2001:db8::9]:7
        bool repeated;      // the request went out more than once
    };
    using korvel::testing::stun_success;
    const Case cases[] = {
        {"wrong transaction first, then the answer",
         [](const std::string& r) {
             return std::vector<std::string>{
                 korvel::testing::stun_success_other_transaction(r, "2001:db8::1", 1),
                 std::string(r.size(), '\0'), stun_success(r, "2001:db8::9", 7)};
         },
         "", false},
        {"IPv4 answer",
         [](const std::string& r) { return std::vector{stun_success(r, "192.0.2.1", 3478)}; },
         "STUN server returned non-IPv6 address: 192.0.2.1:3478", false},
        {"silence", [](const std::string&) { return std::vector<std::string>{}; },
         "STUN request timed out", true},
        {"answers only the repeat",
         [count = std::make_shared<int>(0)](const std::string& r) {
             if ((*count)++ == 0)
                 return std::vector<std::string>{};
             return std::vector{stun_success(r, "2001:db8::9", 7)};
         },
         "", true},
    };
    for (const Case& c : cases) {
        ScriptedUdpPeer peer(c.script);
        auto result =
            qel_common::run_to_completion(stun_ipv6_query(peer.endpoint(), quick_query()));
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
            EXPECT_EQ(socket_address_text(result->second), "[2001:db8::9]:7") << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error().message(), c.error) << c.name;
        }
        EXPECT_EQ(peer.requests() > 1, c.repeated) << c.name;
    }
}

TEST(StunQuery, NamesWithoutIpv6AddressFail) {
    auto result = qel_common::run_to_completion(stun_ipv6_query("127.0.0.1:3478", quick_query()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "Failed to resolve STUN ipv6 server address: 127.0.0.1:3478");
}

class Ipv6ProbeFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& cache = public_ipv6_cache();
        std::lock_guard lock(cache.mutex);
        cache.last_result.reset();
        cache.last_probe_start.reset();
    }
    static NetworkProbeSettings settings(std::vector<std::string> servers) {
        NetworkProbeSettings s = default_network_probe_settings();
        s.stun_servers = std::move(servers);
        s.stun_time_limit = std::chrono::milliseconds(1500);
        s.stun_repeat_interval = std::chrono::milliseconds(100);
        return s;
    }
    static void probe(const NetworkProbeSettings& s) {
        if (auto race = probe_public_ipv6(s))
            qel_common::run_to_completion(std::move(*race));
    }
    static std::optional<std::string> cached() {
        auto& cache = public_ipv6_cache();
        std::lock_guard lock(cache.mutex);
        if (!cache.last_result)
            return std::nullopt;
        return socket_address_text(*cache.last_result);
    }
};

TEST_F(Ipv6ProbeFixture, FirstSuccessWinsTheRace) {
    korvel::testing::LogCapture log;
    ScriptedUdpPeer silent([](const std::string&) { return std::vector<std::string>{}; });
    ScriptedUdpPeer answering([](const std::string& r) {
        return std::vector{korvel::testing::stun_success(r, "2001:db8::5", 40000)};
    });
    ScriptedUdpPeer late([](const std::string&) { return std::vector<std::string>{}; });
    const auto start = std::chrono::steady_clock::now();
    probe(settings({silent.endpoint(), answering.endpoint(), late.endpoint()}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400))
        << "the silent queries are dropped, not waited for";
    EXPECT_EQ(cached(), "[2001:db8::5]:0");
    EXPECT_TRUE(log.contains("Found public IPv6 address via STUN server " + answering.endpoint() +
                             ": [2001:db8::5]:0"));
    EXPECT_FALSE(log.contains("Found public IPv6 address locally")) << "::1 is not public";
    EXPECT_FALSE(log.contains("Failed"));
}

TEST_F(Ipv6ProbeFixture, AllFailedLogsTheLastError) {
    korvel::testing::LogCapture log;
    ScriptedUdpPeer v4([](const std::string& r) {
        return std::vector{korvel::testing::stun_success(r, "192.0.2.1", 3478)};
    });
    ScriptedUdpPeer silent([](const std::string&) { return std::vector<std::string>{}; });
    probe(settings({v4.endpoint(), "127.0.0.1:1", silent.endpoint()}));
    EXPECT_EQ(cached(), std::nullopt);
    EXPECT_TRUE(log.contains("Failed to get public IPv6 address: STUN request timed out"));
    EXPECT_EQ(log.count("Failed to get public IPv6 address"), 1u);
}

TEST_F(Ipv6ProbeFixture, LocalCheckFailureIsOneWarning) {
    korvel::testing::LogCapture log;
    probe(settings({"127.0.0.1:3478", "127.0.0.1:3478", "127.0.0.1:3478"}));
    EXPECT_TRUE(log.contains(
        "Failed to bind IPv6 socket: Failed to resolve STUN ipv6 server address: 127.0.0.1:3478"));
    EXPECT_TRUE(log.contains(
        "Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: "
        "127.0.0.1:3478"));
}

TEST_F(Ipv6ProbeFixture, SecondProbeWithinTheIntervalDoesNothing) {
    ScriptedUdpPeer peer([](const std::string& r) {
        return std::vector{korvel::testing::stun_success(r, "2001:db8::5", 1)};
    });
    auto s = settings({peer.endpoint(), peer.endpoint(), peer.endpoint()});
    s.ipv6_probe_interval = std::chrono::hours(1);
    probe(s);
    const size_t after_first = peer.requests();
    EXPECT_GE(after_first, 1u);
    korvel::testing::LogCapture log;
    EXPECT_FALSE(probe_public_ipv6(s).has_value());
    EXPECT_EQ(peer.requests(), after_first);
    EXPECT_TRUE(log.messages().empty());

    s.ipv6_probe_interval = std::chrono::milliseconds(0);
    probe(s);
    EXPECT_GT(peer.requests(), after_first) << "a probe after the interval runs in full";
}

}  // namespace
}  // namespace libkorvel::common
