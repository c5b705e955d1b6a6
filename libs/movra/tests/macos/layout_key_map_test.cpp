// Characters through scripted keyboard layouts: which source is read, the parameters of each
// translation, what enters a map, the cache per input-source ID and the fallback table.

#include "movra/src/macos/layout_key_map.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "movra/src/macos/input_simulator.h"
#include "osapi/src/text_input_sources/text_input_sources.h"
#include "testsupport/log_capture.h"

namespace movra::macos::macos_impl {
namespace {

namespace tis = ::osapi::text_input_sources;
using korvel::testing::LogCapture;

constexpr MacKeyCode None = kNoKeyCode;

// A US-like layout with a few keys: a, s, comma twice (the main key and a keypad comma).
tis::ScriptedLayout us_layout() {
    tis::ScriptedLayout layout;
    layout.keys = {{0, u"a"}, {1, u"s"}, {43, u","}, {95, u","}, {29, u"0"}};
    return layout;
}

tis::ScriptedSource source(std::string id, std::optional<tis::ScriptedLayout> layout) {
    tis::ScriptedSource s;
    s.id = std::move(id);
    s.layout = std::move(layout);
    return s;
}

class LayoutKeyMapTest : public ::testing::Test {
  protected:
    void SetUp() override { tis::reset_input_sources_for_tests(); }
    void TearDown() override {
        tis::reset_input_sources_for_tests();
        EXPECT_EQ(tis::live_input_sources_for_tests(), 0) << "an input source was not released";
    }
    void use_keyboard_source(std::optional<tis::ScriptedSource> s) {
        tis::set_current_input_source_for_tests(tis::CurrentSource::Keyboard, std::move(s));
    }
    std::size_t map_lines() const { return log.count("Create keyboard map for "); }

    LogCapture log;
    InputSimulator simulator;
};

TEST_F(LayoutKeyMapTest, DigitsAndFourSymbolsNeverReadTheLayout) {
    // A layout that types other things on those keys: it must not be asked.
    tis::ScriptedLayout odd;
    odd.keys = {{23, u"x"}, {0, u"5"}, {24, u"y"}};
    use_keyboard_source(source("odd", odd));
    for (char32_t c : std::u32string_view(U"0123456789-./="))
        EXPECT_EQ(char_to_mac_code(simulator, c), fixed_ansi_key_code(c));
    EXPECT_EQ(char_to_mac_code(simulator, U'5'), 23);
    EXPECT_EQ(char_to_mac_code(simulator, U'='), 24);
    EXPECT_TRUE(tis::lookups_for_tests().empty());
    EXPECT_TRUE(simulator.layout_key_maps.empty());
}

TEST_F(LayoutKeyMapTest, OneMapPerInputSourceIdNeverRefreshed) {
    use_keyboard_source(source("com.example.US", us_layout()));
    EXPECT_EQ(char_to_mac_code(simulator, U'a'), 0);
    EXPECT_EQ(char_to_mac_code(simulator, U's'), 1);
    EXPECT_EQ(map_lines(), 1u);
    EXPECT_TRUE(log.contains("Create keyboard map for com.example.US"));
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].target, "movra::macos::macos_impl");
    EXPECT_EQ(records[0].level, qel_common::log::Level::Info);

    // Another ID gets its own map.
    tis::ScriptedLayout french;
    french.keys = {{12, u"a"}};
    use_keyboard_source(source("com.example.French", french));
    EXPECT_EQ(char_to_mac_code(simulator, U'a'), 12);
    EXPECT_EQ(map_lines(), 2u);

    // The first ID's layout changed meanwhile: the map made for it stays.
    tis::ScriptedLayout changed;
    changed.keys = {{5, u"a"}};
    use_keyboard_source(source("com.example.US", changed));
    EXPECT_EQ(char_to_mac_code(simulator, U'a'), 0);
    EXPECT_EQ(map_lines(), 2u);
    EXPECT_EQ(simulator.layout_key_maps.size(), 2u);
}

TEST_F(LayoutKeyMapTest, EveryCodeIsTranslatedOnceWithTheDisplayActionAndNoModifiers) {
    tis::set_keyboard_type_for_tests(42);
    use_keyboard_source(source("us", us_layout()));
    EXPECT_EQ(char_to_mac_code(simulator, U'a'), 0);
    const auto calls = tis::translate_calls_for_tests();
    ASSERT_EQ(calls.size(), 128u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const tis::TranslateCall& call = calls[i];
        EXPECT_EQ(call.key_code, i);
        EXPECT_EQ(call.layout_id, "us");
        EXPECT_EQ(call.key_action, 3);
        EXPECT_EQ(call.modifier_state, 0u);
        EXPECT_EQ(call.keyboard_type, 42u);
        EXPECT_EQ(call.options, 0x80000000u);
        EXPECT_EQ(call.max_length, 4u);
        EXPECT_EQ(call.dead_key_state, 0u) << "code " << i;
    }
}

TEST_F(LayoutKeyMapTest, WhatEntersTheMap) {
    tis::ScriptedLayout layout;
    layout.keys = {
        {43, u","},          {95, u","},        // two codes, one character: the higher wins
        {10, u"\xD800"},     {11, u"\xDC00q"},  // invalid UTF-16 is skipped
        {12, u"\U0001F600"},                    // a surrogate pair is one character
        {13, u"bc"},                            // the first character counts
        {14, u"é"},
    };
    const LayoutKeyMap map = build_layout_key_map("test", reinterpret_cast<const std::uint8_t*>(1));
    EXPECT_TRUE(map.empty()) << "an unknown layout translates nothing";

    use_keyboard_source(source("test", layout));
    EXPECT_EQ(char_to_mac_code(simulator, U','), 95);
    const LayoutKeyMap& built = simulator.layout_key_maps.at("test");
    EXPECT_EQ(built, (LayoutKeyMap{{U',', 95}, {U'\U0001F600', 12}, {U'b', 13}, {U'é', 14}}));
    EXPECT_EQ(char_to_mac_code(simulator, U'é'), 14);
    EXPECT_EQ(char_to_mac_code(simulator, U'q'), 12) << "not in the map: the fixed table's q";
}

TEST_F(LayoutKeyMapTest, ADeadKeyTypesNothingAndLeavesTheNextCodeAlone) {
    tis::ScriptedLayout international;
    international.keys = {{40, u"k"}, {0, u"a"}};
    international.dead_keys = {{39, u'\''}};
    use_keyboard_source(source("intl", international));
    EXPECT_EQ(char_to_mac_code(simulator, U'k'), 40);
    const LayoutKeyMap& built = simulator.layout_key_maps.at("intl");
    EXPECT_FALSE(built.contains(U'\'')) << "the accent must not map to the key after it";
    // Not in the map: the fixed table answers.
    EXPECT_EQ(char_to_mac_code(simulator, U'\''), 39);
}

TEST_F(LayoutKeyMapTest, UpperCaseAndAccentsOnlyWhereTheLayoutTypesThem) {
    use_keyboard_source(source("us", us_layout()));
    EXPECT_EQ(char_to_mac_code(simulator, U'A'), None);
    EXPECT_EQ(char_to_mac_code(simulator, U'é'), None);
    EXPECT_EQ(char_to_mac_code(simulator, U'b'), 11) << "missing from the layout: fixed table";

    tis::ScriptedLayout caps;
    caps.keys = {{0, u"A"}};
    use_keyboard_source(source("caps", caps));
    EXPECT_EQ(char_to_mac_code(simulator, U'A'), 0);
}

TEST_F(LayoutKeyMapTest, SourcesAreTriedInOrderUntilOneHasLayoutData) {
    use_keyboard_source(source("no-data", std::nullopt));
    tis::ScriptedLayout ascii;
    ascii.keys = {{7, u"a"}};
    tis::set_current_input_source_for_tests(tis::CurrentSource::AsciiCapableKeyboardLayout,
                                            source("ascii", ascii));
    EXPECT_EQ(char_to_mac_code(simulator, U'a'), 7);
    EXPECT_EQ(tis::lookups_for_tests(),
              (std::vector{tis::CurrentSource::Keyboard, tis::CurrentSource::KeyboardLayout,
                           tis::CurrentSource::AsciiCapableKeyboardLayout}));
    EXPECT_TRUE(log.contains("Create keyboard map for ascii"));
}

struct UnusableCase {
    const char* name;
    tis::ScriptedSource source;
};
// Test names show the case by its name instead of the parameter's raw bytes.
void PrintTo(const UnusableCase& c, std::ostream* out) {
    *out << c.name;
}

class UnusableSourceTest : public LayoutKeyMapTest,
                           public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableSourceTest, FallsBackToTheFixedTableWithoutAMap) {
    tis::ScriptedSource s = GetParam().source;
    s.layout = tis::ScriptedLayout{{{5, u"a"}}, {}};
    use_keyboard_source(s);
    EXPECT_EQ(char_to_mac_code(simulator, U'a'), 0);
    EXPECT_EQ(char_to_mac_code(simulator, U'A'), None);
    EXPECT_EQ(map_lines(), 0u);
    EXPECT_TRUE(simulator.layout_key_maps.empty());
}

tis::ScriptedSource with_id(std::optional<std::string> id, bool null_bytes = false) {
    tis::ScriptedSource s;
    s.id = std::move(id);
    s.null_layout_bytes = null_bytes;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UnusableSourceTest,
    ::testing::Values(UnusableCase{"null_layout_bytes", with_id("us", true)},
                      UnusableCase{"no_id", with_id(std::nullopt)},
                      UnusableCase{"id_of_255_bytes", with_id(std::string(255, 'x'))},
                      UnusableCase{"id_not_utf8", with_id(std::string("us\xff"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutKeyMapTest, AnIdOf254BytesStillFits) {
    use_keyboard_source(source(std::string(254, 'x'), us_layout()));
    EXPECT_EQ(char_to_mac_code(simulator, U's'), 1);
    EXPECT_EQ(map_lines(), 1u);
}

TEST_F(LayoutKeyMapTest, WithoutAnyInputSourceOnlyTheFixedTableAnswers) {
    const std::pair<char32_t, MacKeyCode> cases[] = {
        {U'a', 0}, {U'\'', 39}, {U'z', 6}, {U'A', None}, {U'é', None}, {U'~', None}, {U' ', None},
    };
    for (const auto& [character, code] : cases)
        EXPECT_EQ(char_to_mac_code(simulator, character), code);
    EXPECT_EQ(key_to_mac_code(simulator, KeyboardKey::layout(U'z')), 6);
    EXPECT_TRUE(tis::translate_calls_for_tests().empty());
}

}  // namespace
}  // namespace movra::macos::macos_impl
