// Option lookup through the layers and the writers of the stored layer, with the file writes
// counted: a setter that changes nothing must write nothing.
#include "qel_common/src/config/options.h"

#include <gtest/gtest.h>

#include <mutex>

#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/config_identity.h"
#include "tests/config/config_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_home.h"

namespace {

using namespace qel_common::config;
using config_test::FakeIoreg;
using korvel::testing::TempHome;

uint64_t writes() {
    return qel_common::config::config_file_write_count_for_tests();
}

OptionMap stored_options() {
    return with_config2([](const Config2& c) { return c.options; });
}

OptionMap options_in_file() {
    const auto read = read_config2_toml(korvel::testing::read_file(config_file_path("2")));
    return read.ok() ? read->options : OptionMap{{"<unreadable>", ""}};
}

// The custom-configuration layers for one test (they are process-wide).
class Options : public ::testing::Test {
  protected:
    void SetUp() override {
        set(override_settings_map(), {{"overridden", "O"}, {"hidden", ""}});
        set(default_settings_map(), {{"defaulted", "D"}, {"overridden", "OD"}, {"hidden", "HD"}});
        set(fixed_settings_map(), {{"fixed-only", "F"}});
        set(default_display_map(), {{"display-only", "V"}});
    }
    void TearDown() override {
        for (OptionLayer* layer : {&override_settings_map(), &default_settings_map(),
                                   &fixed_settings_map(), &default_display_map()}) {
            set(*layer, {});
        }
    }
    static void set(OptionLayer& layer, OptionMap map) {
        std::unique_lock lock(layer.mutex);
        layer.map = std::move(map);
    }

    TempHome home;
    FakeIoreg ioreg{home.path(), config_test::TEST_UUID};
};

TEST_F(Options, LookupOrderIsOverrideStoredDefault) {
    korvel::testing::write_file(
        config_file_path("2"),
        "[options]\nstored = 'S'\ndefaulted = 'SD'\noverridden = 'SO'\nhidden = 'SH'\n");
    const std::pair<std::string, std::string> cases[] = {
        {"stored", "S"},    {"defaulted", "SD"},  {"overridden", "O"}, {"hidden", ""},
        {"fixed-only", ""}, {"display-only", ""}, {"absent", ""},
    };
    for (const auto& [key, value] : cases)
        EXPECT_EQ(option_value(key), value) << key;
    EXPECT_EQ(
        effective_options(),
        (OptionMap{{"stored", "S"}, {"defaulted", "SD"}, {"overridden", "O"}, {"hidden", ""}}));
    EXPECT_TRUE(equals_default_setting("defaulted", "D"));
    EXPECT_FALSE(equals_default_setting("defaulted", "d"));
    EXPECT_FALSE(equals_default_setting("absent", ""));
}

TEST_F(Options, EffectiveOptionsHoldDefaultsNobodyStored) {
    EXPECT_EQ(effective_options(),
              (OptionMap{{"defaulted", "D"}, {"overridden", "O"}, {"hidden", ""}}));
}

TEST_F(Options, TheKeptEffectiveMapFollowsEveryLayer) {
    const auto first = shared_effective_options();
    EXPECT_EQ(shared_effective_options(), first) << "rebuilt although nothing changed";

    store_option("stored", "S");
    EXPECT_EQ(shared_effective_options()->at("stored"), "S");
    replace_stored_options({{"other", "1"}});
    EXPECT_FALSE(shared_effective_options()->contains("stored"));
    Config2 replaced = with_config2([](const Config2& c) { return c; });
    replaced.options = {{"synced", "2"}};
    replace_config2(replaced);
    EXPECT_EQ(shared_effective_options()->at("synced"), "2");

    // The layers, which only the start-up fills in the service, are followed too.
    set(default_settings_map(), {{"defaulted", "D2"}});
    EXPECT_EQ(shared_effective_options()->at("defaulted"), "D2");
    set(override_settings_map(), {{"synced", "O"}});
    EXPECT_EQ(shared_effective_options()->at("synced"), "O");
    EXPECT_EQ(effective_options(), *shared_effective_options());
}

TEST_F(Options, StoreOptionWritesOnlyWhenTheStoredLayerChanges) {
    struct Step {
        const char* key;
        const char* value;
        OptionMap expected;
        uint64_t expected_writes;  // writes caused by this step
    };
    const Step steps[] = {
        {"a", "1", {{"a", "1"}}, 1},
        {"a", "1", {{"a", "1"}}, 0},  // same value again
        {"a", "2", {{"a", "2"}}, 1},
        {"b", "", {{"a", "2"}}, 0},  // empty value of a key that is not stored
        {"a", "", {}, 1},            // empty value removes
        {"defaulted", "D", {}, 0},   // equal to the default and not stored
        {"defaulted", "X", {{"defaulted", "X"}}, 1},
        {"defaulted", "D", {}, 1},   // back to the default: removed
        {"overridden", "Y", {}, 0},  // overridden: never stored
        {"hidden", "Y", {}, 0},      // overridden with the empty value
    };
    (void)stored_options();
    for (const Step& step : steps) {
        const uint64_t before = writes();
        store_option(step.key, step.value);
        EXPECT_EQ(writes() - before, step.expected_writes) << step.key << "=" << step.value;
        EXPECT_EQ(stored_options(), step.expected) << step.key << "=" << step.value;
        EXPECT_EQ(options_in_file(), step.expected) << step.key << "=" << step.value;
    }
}

TEST_F(Options, StoreOptionRemovesAnEntryThatAnOverrideHides) {
    korvel::testing::write_file(config_file_path("2"), "[options]\nhidden = 'old'\nkeep = 'k'\n");
    const uint64_t before = writes();
    store_option("hidden", "new");
    EXPECT_EQ(writes(), before + 1);
    EXPECT_EQ(stored_options(), (OptionMap{{"keep", "k"}}));
}

TEST_F(Options, ReplaceStoredOptionsDropsOnlyEntriesWithoutEffect) {
    (void)stored_options();
    uint64_t before = writes();
    replace_stored_options(
        {{"a", "1"}, {"empty", ""}, {"defaulted", "D"}, {"overridden", "x"}, {"hidden", "y"}});
    EXPECT_EQ(writes(), before + 1);
    const OptionMap expected{{"a", "1"}, {"empty", ""}};
    EXPECT_EQ(stored_options(), expected);
    EXPECT_EQ(options_in_file(), expected);

    before = writes();
    replace_stored_options(expected);
    replace_stored_options({{"a", "1"}, {"empty", ""}, {"defaulted", "D"}});
    EXPECT_EQ(writes(), before);

    replace_stored_options({});
    EXPECT_EQ(writes(), before + 1);
    EXPECT_TRUE(stored_options().empty());
}

TEST_F(Options, AFailedStoreKeepsTheValueInMemory) {
    (void)stored_options();
    std::filesystem::create_directories(config_file_path("2"));  // a folder where the file goes
    korvel::testing::LogCapture log;
    store_option("a", "1");
    EXPECT_EQ(option_value("a"), "1");
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Failed to store 2 config: Failed to write configuration file"});
}

TEST(OptionsWithoutHome, StoreIsABadDirectoryAndTheValueStays) {
    TempHome home;
    FakeIoreg ioreg(home.path(), config_test::TEST_UUID);
    unsetenv("HOME");
    qel_common::config::override_password_database_home_for_tests(std::nullopt);
    korvel::testing::LogCapture log;
    EXPECT_EQ(option_value("a"), "");
    EXPECT_TRUE(log.messages().empty());
    store_option("a", "1");
    EXPECT_EQ(option_value("a"), "1");
    EXPECT_EQ(
        log.messages(),
        std::vector<std::string>{
            "Failed to store 2 config: Bad configuration directory: \"\" is a root or prefix"});
    qel_common::config::clear_password_database_home_override_for_tests();
}

}  // namespace
