#include "qel_common/src/config/config_local.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/option_layers.h"
#include "testsupport/log_capture.h"
#include "testsupport/option_layer_fixture.h"
#include "testsupport/temp_home.h"

namespace qel_common::config {
namespace {

using korvel::testing::LogCapture;
using korvel::testing::read_file;
using korvel::testing::set_layer;
using korvel::testing::TempHome;
using korvel::testing::write_file;

// A home of its own, empty layers, and the shared record read from that home.
class ConfigLocalTest : public ::testing::Test {
  protected:
    void SetUp() override { reload_shared_config_local_for_tests(); }
    void TearDown() override { reload_shared_config_local_for_tests(); }

    std::filesystem::path file() const { return home.preferences() / "korvel_local.toml"; }
    void use_file(std::string_view text) {
        write_file(file(), text);
        reload_shared_config_local_for_tests();
    }
    uint64_t writes() const { return config_file_write_count_for_tests(); }

    TempHome home;
    korvel::testing::OptionLayerScope layers;
};

constexpr std::string_view GUI_FIELDS = R"(remote_id = '123 456'
kb_layout_type = 'ISO'
size = [10, -20, 300, 400]
fav = ['a', 'b']
[options]
theme = 'dark'
[ui_flutter]
wm_Main = '{"x":1}'
)";

ConfigLocal gui_record() {
    ConfigLocal record;
    record.remote_id = "123 456";
    record.kb_layout_type = "ISO";
    record.size = {10, -20, 300, 400};
    record.fav = {"a", "b"};
    record.options = {{"theme", "dark"}};
    record.ui_flutter = {{"wm_Main", R"({"x":1})"}};
    return record;
}

struct ReaderCase {
    const char* name;
    std::string text;
    ConfigLocal expected;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfigLocalReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ConfigLocalReader, WrongFormGivesThatFieldsDefaultOnly) {
    Result<ConfigLocal> record = read_config_local_toml(GetParam().text);
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_EQ(*record, GetParam().expected);
}

ConfigLocal gui_record_with(void (*change)(ConfigLocal&)) {
    ConfigLocal record = gui_record();
    change(record);
    return record;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLocalReader,
    ::testing::Values(
        ReaderCase{"as_written", std::string(GUI_FIELDS), gui_record()},
        ReaderCase{"empty_file", "", ConfigLocal{}},
        ReaderCase{
            "size_of_three",
            replaced(std::string(GUI_FIELDS), "size = [10, -20, 300, 400]", "size = [1, 2, 3]"),
            gui_record_with([](ConfigLocal& r) { r.size = {}; })},
        ReaderCase{"size_beyond_32_bits", replaced(std::string(GUI_FIELDS), "400]", "2147483648]"),
                   gui_record_with([](ConfigLocal& r) { r.size = {}; })},
        ReaderCase{"size_with_a_float", replaced(std::string(GUI_FIELDS), "400]", "4.0]"),
                   gui_record_with([](ConfigLocal& r) { r.size = {}; })},
        ReaderCase{"option_with_an_integer",
                   replaced(std::string(GUI_FIELDS), "theme = 'dark'", "theme = 'dark'\nn = 1"),
                   gui_record_with([](ConfigLocal& r) { r.options.clear(); })},
        ReaderCase{"remote_id_number", replaced(std::string(GUI_FIELDS), "'123 456'", "123456"),
                   gui_record_with([](ConfigLocal& r) { r.remote_id.clear(); })},
        ReaderCase{"fav_with_a_number", replaced(std::string(GUI_FIELDS), "['a', 'b']", "['a', 2]"),
                   gui_record_with([](ConfigLocal& r) { r.fav.clear(); })},
        ReaderCase{"ui_flutter_not_a_table",
                   "ui_flutter = 'x'\n" + replaced(std::string(GUI_FIELDS),
                                                   "[ui_flutter]\nwm_Main = '{\"x\":1}'\n", ""),
                   gui_record_with([](ConfigLocal& r) { r.ui_flutter.clear(); })},
        ReaderCase{"unknown_key", "other = 1\n" + std::string(GUI_FIELDS), gui_record()}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigLocalTest, MissingFileGivesDefaultsSilently) {
    LogCapture logs;
    EXPECT_EQ(load_config_local(), ConfigLocal{});
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(ConfigLocalTest, SyntaxErrorGivesDefaultsAndIsLogged) {
    write_file(file(), "remote_id = 'a'\nremote_id = 'b'\n");
    LogCapture logs;
    EXPECT_EQ(load_config_local(), ConfigLocal{});
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Failed to load config '" +
                                                        file().string() + "': Bad TOML data"});
}

TEST_F(ConfigLocalTest, StoreKeepsTheGuiFieldsAndDropsUnknownKeys) {
    use_file("extra = 'gone'\n" + std::string(GUI_FIELDS));
    store_local_option("lang", "fr");

    Result<ConfigLocal> stored = read_config_local_toml(read_file(file()));
    ASSERT_TRUE(stored.ok());
    ConfigLocal expected = gui_record();
    expected.options["lang"] = "fr";
    EXPECT_EQ(*stored, expected);
    const toml::table table = toml::parse(read_file(file()));
    EXPECT_FALSE(table.contains("extra"));
    // All six keys are written, the plain ones before the two tables.
    const std::string text = read_file(file());
    size_t last = 0;
    for (const char* key :
         {"remote_id", "kb_layout_type", "size", "fav", "[options]", "[ui_flutter]"}) {
        const size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, last) << key;
        last = at;
    }
}

TEST_F(ConfigLocalTest, StoreWritesEveryKeyOfAnEmptyRecord) {
    store_local_option("lang", "fr");
    const toml::table table = toml::parse(read_file(file()));
    for (const char* key :
         {"remote_id", "kb_layout_type", "size", "fav", "options", "ui_flutter"}) {
        EXPECT_TRUE(table.contains(key)) << key;
    }
    EXPECT_EQ(table["size"].as_array()->size(), 4u);
}

TEST_F(ConfigLocalTest, LookupOrderIsOverrideStoredDefault) {
    use_file("[options]\nstored = 's'\nboth = 's'\nhidden = 's'\n");
    set_layer(default_local_map(), {{"stored", "d"}, {"default-only", "d"}, {"both", "d"}});
    set_layer(override_local_map(), {{"both", "o"}, {"hidden", ""}});
    EXPECT_EQ(local_option_value("stored"), "s");
    EXPECT_EQ(local_option_value("default-only"), "d");
    EXPECT_EQ(local_option_value("both"), "o");
    EXPECT_EQ(local_option_value("hidden"), "");
    EXPECT_EQ(local_option_value("absent"), "");
    // Only the local layers count.
    set_layer(default_settings_map(), {{"service-only", "x"}});
    EXPECT_EQ(local_option_value("service-only"), "");
}

struct StoreCase {
    const char* name;
    std::string stored_options;  // [options] body of the file before the call
    qel_common::StringMap default_layer;
    qel_common::StringMap override_layer;
    std::string key;
    std::string value;
    qel_common::StringMap expected;
    uint64_t writes;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const StoreCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfigLocalStore : public ConfigLocalTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(ConfigLocalStore, WritesOnlyWhenTheStoredOptionsChange) {
    const StoreCase& c = GetParam();
    use_file("[options]\n" + c.stored_options);
    set_layer(default_local_map(), c.default_layer);
    set_layer(override_local_map(), c.override_layer);
    const uint64_t before = writes();
    store_local_option(c.key, c.value);
    EXPECT_EQ(writes() - before, c.writes);
    Result<ConfigLocal> on_disk = read_config_local_toml(read_file(file()));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->options, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLocalStore,
    ::testing::Values(
        StoreCase{"new_value", "", {}, {}, "theme", "dark", {{"theme", "dark"}}, 1},
        StoreCase{
            "same_value", "theme = 'dark'\n", {}, {}, "theme", "dark", {{"theme", "dark"}}, 0},
        StoreCase{"lang_default_is_stored_empty",
                  "lang = 'fr'\n",
                  {},
                  {},
                  "lang",
                  "default",
                  {{"lang", ""}},
                  1},
        StoreCase{"lang_default_again_writes_again",
                  "lang = ''\n",
                  {},
                  {},
                  "lang",
                  "default",
                  {{"lang", ""}},
                  1},
        StoreCase{"lang_default_when_overridden",
                  "lang = 'fr'\n",
                  {},
                  {{"lang", "de"}},
                  "lang",
                  "default",
                  {},
                  1},
        StoreCase{"lang_default_equal_to_default_layer",
                  "lang = 'fr'\n",
                  {{"lang", "default"}},
                  {},
                  "lang",
                  "default",
                  {},
                  1},
        StoreCase{"value_of_the_default_layer_removes",
                  "theme = 'dark'\n",
                  {{"theme", "light"}},
                  {},
                  "theme",
                  "light",
                  {},
                  1},
        StoreCase{"value_of_the_default_layer_not_stored",
                  "",
                  {{"theme", "light"}},
                  {},
                  "theme",
                  "light",
                  {},
                  0},
        StoreCase{"empty_value_removes", "theme = 'dark'\n", {}, {}, "theme", "", {}, 1},
        StoreCase{"empty_value_for_absent_key", "", {}, {}, "theme", "", {}, 0},
        StoreCase{"overridden_key_is_removed",
                  "theme = 'dark'\n",
                  {},
                  {{"theme", ""}},
                  "theme",
                  "blue",
                  {},
                  1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel_common::config
