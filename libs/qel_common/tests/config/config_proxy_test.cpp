#include "qel_common/src/config/config_proxy.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "qel_common/src/config/config2.h"
#include "testsupport/config_scope.h"

namespace qel_common::config {
namespace {

using korvel::testing::ConfigScope;
using korvel::testing::read_file;
using korvel::testing::set_layer;

const Socks5Server STORED{"socks5://stored:1080", "su", "sp"};
const OptionMap DEFAULT_PROXY{
    {"proxy-url", "http://default:3128"}, {"proxy-username", "du"}, {"proxy-password", "dp"}};
const Socks5Server FROM_DEFAULT{"http://default:3128", "du", "dp"};

std::optional<Socks5Server> stored_proxy() {
    return with_config2([](const Config2& c) { return c.socks; });
}

void set_stored_proxy(std::optional<Socks5Server> proxy) {
    modify_config2([&](Config2& c) {
        c.socks = proxy;
        return true;
    });
}

struct LayerCase {
    const char* name;
    OptionMap options;
    std::optional<Socks5Server> expected;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const LayerCase& c, std::ostream* out) {
    *out << c.name;
}

class ProxyFromOptions : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ProxyFromOptions, PresentExactlyWhenTheUrlKeyIs) {
    EXPECT_EQ(proxy_settings_from_options(GetParam().options), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyFromOptions,
    ::testing::Values(
        LayerCase{"no_url", {{"proxy-username", "u"}, {"proxy-password", "p"}}, std::nullopt},
        LayerCase{
            "url_only", {{"proxy-url", "socks5://h:1"}}, Socks5Server{"socks5://h:1", "", ""}},
        LayerCase{"empty_url", {{"proxy-url", ""}}, Socks5Server{"", "", ""}},
        LayerCase{"all_three", DEFAULT_PROXY, FROM_DEFAULT}),
    [](const auto& info) { return info.param.name; });

// The effective proxy: override, else stored, else default.
struct PrecedenceCase {
    const char* name;
    OptionMap override_layer;
    std::optional<Socks5Server> stored;
    OptionMap default_layer;
    std::optional<Socks5Server> expected;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const PrecedenceCase& c, std::ostream* out) {
    *out << c.name;
}

class ProxyPrecedence : public ::testing::TestWithParam<PrecedenceCase> {
  protected:
    ConfigScope scope;
};

TEST_P(ProxyPrecedence, OverrideThenStoredThenDefault) {
    const PrecedenceCase& c = GetParam();
    set_layer(override_settings_map(), c.override_layer);
    set_layer(default_settings_map(), c.default_layer);
    set_stored_proxy(c.stored);
    EXPECT_EQ(proxy_settings(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyPrecedence,
    ::testing::Values(PrecedenceCase{"none", {}, std::nullopt, {}, std::nullopt},
                      PrecedenceCase{"default_only",
                                     {},
                                     std::nullopt,
                                     {{"proxy-url", "http://d:1"}},
                                     Socks5Server{"http://d:1", "", ""}},
                      PrecedenceCase{"stored_beats_default", {}, STORED, DEFAULT_PROXY, STORED},
                      PrecedenceCase{"override_beats_stored",
                                     {{"proxy-url", "http://o:1"}, {"proxy-password", "op"}},
                                     STORED,
                                     DEFAULT_PROXY,
                                     Socks5Server{"http://o:1", "", "op"}},
                      PrecedenceCase{"empty_override_url_hides_everything",
                                     {{"proxy-url", ""}},
                                     STORED,
                                     DEFAULT_PROXY,
                                     Socks5Server{"", "", ""}},
                      PrecedenceCase{"override_without_url_is_no_proxy",
                                     {{"proxy-username", "ou"}},
                                     std::nullopt,
                                     DEFAULT_PROXY,
                                     FROM_DEFAULT}),
    [](const auto& info) { return info.param.name; });

struct StoreCase {
    const char* name;
    OptionMap override_layer;
    std::optional<Socks5Server> stored_before;
    OptionMap default_layer;
    std::optional<Socks5Server> given;
    std::optional<Socks5Server> stored_after;
    uint64_t writes;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const StoreCase& c, std::ostream* out) {
    *out << c.name;
}

class ProxyStore : public ::testing::TestWithParam<StoreCase> {
  protected:
    ConfigScope scope;
};

TEST_P(ProxyStore, StoresOnlyWhatChangesTheEffectiveProxy) {
    const StoreCase& c = GetParam();
    set_layer(override_settings_map(), c.override_layer);
    set_layer(default_settings_map(), c.default_layer);
    set_stored_proxy(c.stored_before);
    const uint64_t before = ConfigScope::writes();
    store_proxy_settings(c.given);
    EXPECT_EQ(stored_proxy(), c.stored_after);
    EXPECT_EQ(ConfigScope::writes() - before, c.writes);
    // What is in memory is what the file holds.
    ConfigScope::reload_records();
    EXPECT_EQ(stored_proxy(), c.stored_after);
}

const Socks5Server GIVEN{"socks5://given:1", "gu", "given-secret"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyStore,
    ::testing::Values(
        StoreCase{"new_proxy", {}, std::nullopt, {}, GIVEN, GIVEN, 1},
        StoreCase{"same_again", {}, GIVEN, {}, GIVEN, GIVEN, 0},
        StoreCase{"overridden_url_discards",
                  {{"proxy-url", ""}},
                  std::nullopt,
                  {},
                  GIVEN,
                  std::nullopt,
                  0},
        StoreCase{"overridden_url_keeps_stored",
                  {{"proxy-url", "x"}},
                  STORED,
                  {},
                  std::nullopt,
                  STORED,
                  0},
        StoreCase{"equal_to_default_not_stored",
                  {},
                  std::nullopt,
                  DEFAULT_PROXY,
                  FROM_DEFAULT,
                  std::nullopt,
                  0},
        StoreCase{"default_password_differs",
                  {},
                  std::nullopt,
                  DEFAULT_PROXY,
                  Socks5Server{"http://default:3128", "du", "other"},
                  Socks5Server{"http://default:3128", "du", "other"},
                  1},
        // Without username and password keys the default layer never matches, even empty texts.
        StoreCase{"default_without_credentials_never_matches",
                  {},
                  std::nullopt,
                  {{"proxy-url", "http://d:1"}},
                  Socks5Server{"http://d:1", "", ""},
                  Socks5Server{"http://d:1", "", ""},
                  1},
        StoreCase{"default_stored_over_another_proxy",
                  {},
                  STORED,
                  DEFAULT_PROXY,
                  FROM_DEFAULT,
                  FROM_DEFAULT,
                  1},
        StoreCase{
            "absent_removes_stored", {}, STORED, DEFAULT_PROXY, std::nullopt, std::nullopt, 1},
        StoreCase{"absent_when_none_stored", {}, std::nullopt, {}, std::nullopt, std::nullopt, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyFile, RemovedProxyLeavesNoSocksTableAndFallsBackToTheDefault) {
    ConfigScope scope;
    set_layer(default_settings_map(), DEFAULT_PROXY);
    store_proxy_settings(GIVEN);
    EXPECT_TRUE(toml::parse(read_file(scope.config2_file())).contains("socks"));
    // The password reaches the file encrypted only.
    EXPECT_EQ(read_file(scope.config2_file()).find("given-secret"), std::string::npos);
    store_proxy_settings(std::nullopt);
    EXPECT_FALSE(toml::parse(read_file(scope.config2_file())).contains("socks"));
    EXPECT_EQ(proxy_settings(), FROM_DEFAULT);
}

}  // namespace
}  // namespace qel_common::config
