#include "qel_common/src/config/config_servers.h"

#include <gtest/gtest.h>

#include <random>

#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/options.h"
#include "testsupport/config_scope.h"
#include "testsupport/log_capture.h"

namespace qel_common::config {
namespace {

using korvel::testing::ConfigScope;
using korvel::testing::LogCapture;
using korvel::testing::set_layer;
using List = std::vector<std::string>;

void set_stored(const std::string& server, int32_t serial, OptionMap options) {
    modify_config2([&](Config2& c) {
        c.rendezvous_server = server;
        c.serial = serial;
        c.options = std::move(options);
        return true;
    });
}

std::string builtin() {
    return std::string(builtin_rendezvous_host());
}

// Where the server comes from: the custom option (override, stored or default layer), the stored
// server, the list the rendezvous server sent (trusted from serial 4 on), the built-in host.
struct ServerCase {
    const char* name;
    OptionMap override_layer;
    OptionMap stored_options;
    OptionMap default_layer;
    std::string stored_server;
    int32_t serial;
    std::string expected_server;
    List expected_list;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const ServerCase& c, std::ostream* out) {
    *out << c.name;
}

class RendezvousServers : public ::testing::TestWithParam<ServerCase> {
  protected:
    ConfigScope scope;
};

TEST_P(RendezvousServers, ComeFromTheFirstSourceThatNamesOne) {
    const ServerCase& c = GetParam();
    set_layer(override_settings_map(), c.override_layer);
    set_layer(default_settings_map(), c.default_layer);
    set_stored(c.stored_server, c.serial, c.stored_options);
    const std::string expected_server =
        c.expected_server.empty() ? builtin() + ":21116" : c.expected_server;
    const List expected_list = c.expected_list.empty() ? List{builtin()} : c.expected_list;
    EXPECT_EQ(rendezvous_server(), expected_server);
    EXPECT_EQ(rendezvous_server_list(), expected_list);
}

const std::string SERVERS = "10.0.0.1:21116, 10.0.0.2,localhost,";

INSTANTIATE_TEST_SUITE_P(
    Cases, RendezvousServers,
    ::testing::Values(
        ServerCase{"nothing_configured", {}, {}, {}, "", 0, "", {}},
        ServerCase{"custom_ipv4_without_port",
                   {},
                   {{"custom-rendezvous-server", "10.1.1.1"}},
                   {},
                   "",
                   0,
                   "10.1.1.1:21116",
                   {"10.1.1.1"}},
        ServerCase{"custom_with_port",
                   {},
                   {{"custom-rendezvous-server", "10.1.1.1:5"}},
                   {},
                   "",
                   0,
                   "10.1.1.1:5",
                   {"10.1.1.1:5"}},
        ServerCase{"custom_ipv6_literal",
                   {},
                   {{"custom-rendezvous-server", "::1"}},
                   {},
                   "",
                   0,
                   "::1",
                   {"::1"}},
        ServerCase{"override_beats_stored",
                   {{"custom-rendezvous-server", "o.example"}},
                   {{"custom-rendezvous-server", "s.example"}},
                   {},
                   "",
                   0,
                   "o.example:21116",
                   {"o.example"}},
        ServerCase{"stored_beats_default",
                   {},
                   {{"custom-rendezvous-server", "s.example"}},
                   {{"custom-rendezvous-server", "d.example"}},
                   "",
                   0,
                   "s.example:21116",
                   {"s.example"}},
        ServerCase{"default_layer_used_last",
                   {},
                   {},
                   {{"custom-rendezvous-server", "d.example"}},
                   "",
                   0,
                   "d.example:21116",
                   {"d.example"}},
        ServerCase{"custom_beats_stored_server",
                   {},
                   {{"custom-rendezvous-server", "c.example"}},
                   {},
                   "s.example",
                   0,
                   "c.example:21116",
                   {"c.example"}},
        // The stored server is used, but it is no source of the list.
        ServerCase{"stored_server", {}, {}, {}, "s.example", 0, "s.example:21116", {}},
        ServerCase{"server_list_at_serial_4",
                   {},
                   {{"rendezvous-servers", SERVERS}},
                   {},
                   "",
                   4,
                   "10.0.0.1:21116",
                   {"10.0.0.1:21116", " 10.0.0.2"}},
        ServerCase{"server_list_ignored_at_serial_3",
                   {},
                   {{"rendezvous-servers", SERVERS}},
                   {},
                   "",
                   3,
                   "",
                   {}},
        ServerCase{"server_list_ignored_at_negative_serial",
                   {},
                   {{"rendezvous-servers", SERVERS}},
                   {},
                   "",
                   -5,
                   "",
                   {}},
        ServerCase{"server_list_without_dots",
                   {},
                   {{"rendezvous-servers", "alpha,beta,"}},
                   {},
                   "",
                   4,
                   "",
                   {}},
        ServerCase{"custom_beats_server_list",
                   {},
                   {{"rendezvous-servers", SERVERS}, {"custom-rendezvous-server", "c.example"}},
                   {},
                   "",
                   9,
                   "c.example:21116",
                   {"c.example"}}),
    [](const auto& info) { return info.param.name; });

TEST(ListSplitting, KeepsItemsWithADotUntrimmed) {
    ListSplitter splitter(" a.b,,c,d.e ,.");
    List items;
    while (auto item = next_list_item(splitter))
        items.push_back(*item);
    EXPECT_EQ(items, (List{" a.b", "d.e ", "."}));
    // An item longer than a host name can be is left out like one without a dot.
    const std::string longest = std::string(249, 'a') + ".com";
    const std::string text = longest + "," + longest + "x,b.c";
    ListSplitter bounded(text);
    items.clear();
    while (auto item = next_list_item(bounded))
        items.push_back(*item);
    EXPECT_EQ(items, (List{longest, "b.c"}));
    ListSplitter empty("");
    EXPECT_EQ(next_list_item(empty), std::nullopt);
}

class ServerLatencyTest : public ::testing::Test {
  protected:
    std::string stored_server() {
        return with_config2([](const Config2& c) { return c.rendezvous_server; });
    }
    ConfigScope scope;
};

TEST_F(ServerLatencyTest, StoredServerFollowsTheFastestSoFar) {
    clear_server_latencies();
    const uint64_t before = ConfigScope::writes();
    record_server_latency("a.example", 500);
    EXPECT_EQ(stored_server(), "a.example");
    record_server_latency("b.example", -1);
    EXPECT_EQ(stored_server(), "a.example");
    EXPECT_EQ(ConfigScope::writes() - before, 1u);
    record_server_latency("c.example", 300);
    EXPECT_EQ(stored_server(), "c.example");
    EXPECT_EQ(ConfigScope::writes() - before, 2u);
    // The file holds it too.
    ConfigScope::reload_records();
    EXPECT_EQ(stored_server(), "c.example");
}

TEST_F(ServerLatencyTest, FailedAndUntimedProbesNeverWin) {
    const uint64_t before = ConfigScope::writes();
    record_server_latency("a.example", -1);
    record_server_latency("b.example", 0);
    EXPECT_EQ(stored_server(), "");
    EXPECT_EQ(ConfigScope::writes(), before);
    // A later result of the same server replaces the earlier one.
    record_server_latency("a.example", 10);
    record_server_latency("c.example", 20);
    record_server_latency("a.example", -1);
    EXPECT_EQ(stored_server(), "c.example");
}

// The fastest is kept as results arrive; after every result it is what a scan of the whole
// table finds, also when servers come again with better, worse or failed results.
TEST_F(ServerLatencyTest, TheFastestKeptAsResultsArriveIsTheFastestOfTheTable) {
    clear_server_latencies();
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        const std::string server = fmt::format("s{}.example", random() % 40);
        const int64_t latency = static_cast<int64_t>(random() % 60) - 2;  // -2 to 57
        record_server_latency(server, latency);
        std::lock_guard lock(server_latencies().mutex);
        std::optional<std::pair<int64_t, std::string>> scanned;
        for (const auto& [name, value] : server_latencies().map)
            if (value >= 1 && (!scanned || value < scanned->first))
                scanned.emplace(value, name);
        ASSERT_EQ(server_latencies().fastest, scanned) << "after " << server << " " << latency;
    }
}

TEST_F(ServerLatencyTest, TiesGoToTheFirstInMapOrder) {
    record_server_latency("b.example", 7);
    record_server_latency("a.example", 7);
    EXPECT_EQ(stored_server(), "a.example");
}

TEST_F(ServerLatencyTest, RecordingTheStoredServerWritesAndLogsNothing) {
    set_stored("a.example", 0, {});
    const uint64_t before = ConfigScope::writes();
    LogCapture logs;
    record_server_latency("a.example", 40);
    EXPECT_EQ(ConfigScope::writes(), before);
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(ServerLatencyTest, UpdateIsLoggedWithTheWholeTable) {
    record_server_latency("b.example", -1);
    LogCapture logs;
    record_server_latency("a\"x.example", 12);
    EXPECT_EQ(logs.messages(), (List{"Update rendezvous_server in config to a\"x.example",
                                     R"({"a\"x.example": 12, "b.example": -1})"}));
    EXPECT_EQ(logs.records()[0].level, log::Level::Debug);
    EXPECT_EQ(logs.records()[0].target, "qel_common::config");
}

// A long table is shown by its first sixteen entries and a count, not whole.
TEST_F(ServerLatencyTest, TheTableLineOfALongListIsBounded) {
    clear_server_latencies();
    for (int i = 10; i < 40; ++i)
        record_server_latency(fmt::format("s{}.example", i), -1);
    LogCapture logs;
    record_server_latency("a.example", 5);
    ASSERT_EQ(logs.messages().size(), 2u);
    std::string expected = R"({"a.example": 5)";
    for (int i = 10; i < 25; ++i)
        expected += fmt::format(R"(, "s{}.example": -1)", i);
    expected += ", ... 15 more}";
    EXPECT_EQ(logs.messages()[1], expected);
}

TEST_F(ServerLatencyTest, ClearingForgetsEarlierResults) {
    record_server_latency("a.example", 5);
    clear_server_latencies();
    {
        std::lock_guard lock(server_latencies().mutex);
        EXPECT_TRUE(server_latencies().map.empty());
    }
    record_server_latency("b.example", 50);
    EXPECT_EQ(stored_server(), "b.example");
}

class NatTypeAndSerial : public ::testing::Test {
  protected:
    ConfigScope scope;
};

TEST_F(NatTypeAndSerial, StoreOnlyOnChange) {
    const uint64_t before = ConfigScope::writes();
    store_nat_type(0);
    store_serial(0);
    EXPECT_EQ(ConfigScope::writes(), before);
    store_nat_type(2);
    store_nat_type(2);
    EXPECT_EQ(nat_type(), 2);
    EXPECT_EQ(ConfigScope::writes() - before, 1u);
    store_serial(1);
    store_serial(1);
    EXPECT_EQ(ConfigScope::writes() - before, 2u);
    ConfigScope::reload_records();
    EXPECT_EQ(nat_type(), 2);
    EXPECT_EQ(with_config2([](const Config2& c) { return c.serial; }), 1);
}

TEST_F(NatTypeAndSerial, SerialReadsAtLeastThree) {
    for (int32_t stored : {-7, 0, 1, 3}) {
        store_serial(stored);
        EXPECT_EQ(serial(), 3) << stored;
    }
    store_serial(4);
    EXPECT_EQ(serial(), 4);
}

}  // namespace
}  // namespace qel_common::config
