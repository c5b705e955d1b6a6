#include "osapi/src/text_input_sources/text_input_sources.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

namespace tis = osapi::text_input_sources;

class TextInputSourcesTest : public ::testing::Test {
  protected:
    void SetUp() override { tis::reset_input_sources_for_tests(); }
    void TearDown() override {
        tis::reset_input_sources_for_tests();
        EXPECT_EQ(tis::live_input_sources_for_tests(), 0);
    }

    // Translates one code through the current keyboard source's layout.
    std::u16string type(std::uint16_t code, std::uint32_t& state, std::uint32_t options = 0) {
        tis::InputSource source = tis::copy_current_input_source(tis::CurrentSource::Keyboard);
        auto data = tis::unicode_key_layout_data(source);
        char16_t units[4] = {};
        std::size_t length = 0;
        tis::translate_key(data->bytes, code, tis::kKeyActionDisplay, 0, 40, options, &state, 4,
                           &length, units);
        return std::u16string(units, length);
    }
};

TEST_F(TextInputSourcesTest, LookupsAnswerTheScriptedSourcesAndRecordThemselves) {
    tis::ScriptedSource without_layout;
    without_layout.id = "com.example.US";
    tis::set_current_input_source_for_tests(tis::CurrentSource::KeyboardLayout, without_layout);
    EXPECT_FALSE(tis::copy_current_input_source(tis::CurrentSource::Keyboard));
    tis::InputSource source = tis::copy_current_input_source(tis::CurrentSource::KeyboardLayout);
    ASSERT_TRUE(source);
    EXPECT_EQ(tis::live_input_sources_for_tests(), 1);
    EXPECT_FALSE(tis::unicode_key_layout_data(source)) << "no layout was scripted";
    EXPECT_EQ(tis::lookups_for_tests(),
              (std::vector{tis::CurrentSource::Keyboard, tis::CurrentSource::KeyboardLayout}));

    std::array<char, 15> exact{};
    EXPECT_TRUE(tis::copy_input_source_id(source, exact));
    EXPECT_EQ(std::string(exact.data()), "com.example.US");
    std::array<char, 14> short_by_the_zero{};
    EXPECT_FALSE(tis::copy_input_source_id(source, short_by_the_zero));
}

TEST_F(TextInputSourcesTest, DeadKeysCarryTheirAccentToTheNextKeyUnlessReset) {
    tis::ScriptedLayout layout;
    layout.keys = {{0, u"a"}, {1, u"s"}};
    layout.dead_keys = {{39, u'\''}};
    tis::set_current_input_source_for_tests(
        tis::CurrentSource::Keyboard,
        tis::ScriptedSource{.id = "intl", .layout = layout, .null_layout_bytes = false});
    std::uint32_t state = 0;
    EXPECT_EQ(type(39, state), u"");
    EXPECT_NE(state, 0u);
    EXPECT_EQ(type(0, state), u"'a");
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(type(1, state), u"s");
    EXPECT_EQ(type(39, state, tis::kTranslateNoDeadKeysMask), u"'");
    EXPECT_EQ(type(7, state), u"") << "unscripted codes type nothing";

    const auto calls = tis::translate_calls_for_tests();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].layout_id, "intl");
    EXPECT_EQ(calls[1].key_code, 0);
    EXPECT_NE(calls[1].dead_key_state, 0u);
    EXPECT_EQ(calls[1].key_action, tis::kKeyActionDisplay);
    EXPECT_EQ(calls[1].max_length, 4u);
}

TEST_F(TextInputSourcesTest, NullLayoutBytesAndUnknownLayoutsTranslateNothing) {
    tis::set_current_input_source_for_tests(
        tis::CurrentSource::Keyboard,
        tis::ScriptedSource{.id = "x", .layout = tis::ScriptedLayout{}, .null_layout_bytes = true});
    tis::InputSource source = tis::copy_current_input_source(tis::CurrentSource::Keyboard);
    auto data = tis::unicode_key_layout_data(source);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->bytes, nullptr);
    std::uint32_t state = 0;
    std::size_t length = 7;
    char16_t units[4];
    EXPECT_NE(tis::translate_key(nullptr, 0, 3, 0, 40, 0, &state, 4, &length, units), 0);
}

}  // namespace
