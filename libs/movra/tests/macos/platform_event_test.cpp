// The second event path: conversion of each platform event into a CoreGraphics event, the flag
// masks of key-up events, and posting, which stays off until the path has a location.

#include "movra/src/macos/platform_event.h"

#include <gtest/gtest.h>

#include <limits>

namespace movra::macos::macos_impl {
namespace {

namespace cg = ::osapi::coregraphics;

constexpr cg::EventFlags kAllFlags = 0xFFFFFFFF;

class PlatformEventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cg::reset_events_for_tests();
        baseline = cg::live_objects_for_tests();
    }
    void TearDown() override {
        set_platform_post_target_for_tests(std::nullopt, {});
        cg::reset_events_for_tests();
        EXPECT_EQ(cg::live_objects_for_tests(), baseline) << "an object was not released";
    }
    static cg::EventSource source() {
        return cg::create_event_source(cg::EventSourceState::CombinedSession);
    }
    cg::LiveObjects baseline;
};

struct ConvertCase {
    const char* name;
    PlatformEvent event;
    cg::EventType type;
    std::int64_t key_code = 0;
    cg::EventFlags flags = kAllFlags;
    cg::Point position{};
    std::int64_t wheel1 = 0;
    std::int64_t wheel2 = 0;
};

TEST_F(PlatformEventTest, ConvertsEachKindOfEvent) {
    const cg::Point cursor{300, 400};
    const ConvertCase cases[] = {
        {"key down", PlatformKeyDown{PlatformKey::positional(0)}, cg::EventType::KeyDown, 58},
        {"key down keeps function flags", PlatformKeyDown{PlatformKey::positional(10)},
         cg::EventType::KeyDown, 122},
        {"key up of Option keeps its flags", PlatformKeyUp{PlatformKey::positional(0)},
         cg::EventType::KeyUp, 58},
        {"key up of F1", PlatformKeyUp{PlatformKey::positional(10)}, cg::EventType::KeyUp, 122,
         0x7F0100},
        {"key up of Help", PlatformKeyUp{PlatformKey::positional(102)}, cg::EventType::KeyUp, 114,
         0x3F0100},
        {"key up of down arrow", PlatformKeyUp{PlatformKey::positional(7)}, cg::EventType::KeyUp,
         125, 0x5F0100},
        {"raw macOS code", PlatformKeyUp{PlatformKey::raw(4, 300)}, cg::EventType::KeyUp, 300},
        {"own code", PlatformKeyDown{PlatformKey::with_code(0x10061)}, cg::EventType::KeyDown,
         0x61},
        {"left down", PlatformButtonDown{0}, cg::EventType::LeftMouseDown, 0, kAllFlags, cursor},
        {"left up", PlatformButtonUp{0}, cg::EventType::LeftMouseUp, 0, kAllFlags, cursor},
        {"right down", PlatformButtonDown{1}, cg::EventType::RightMouseDown, 0, kAllFlags, cursor},
        {"right up", PlatformButtonUp{1}, cg::EventType::RightMouseUp, 0, kAllFlags, cursor},
        {"move", PlatformMoveTo{12.5, -3}, cg::EventType::MouseMoved, 0, kAllFlags, {12.5, -3}},
        {"scroll", PlatformScroll{3, -4}, cg::EventType::ScrollWheel, 0, kAllFlags, cursor, -4, 3},
        {"scroll at the 32-bit edges",
         PlatformScroll{std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max()},
         cg::EventType::ScrollWheel, 0, kAllFlags, cursor, std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int32_t>::min()},
    };
    cg::set_new_event_flags_for_tests(kAllFlags);
    cg::set_cursor_position_for_tests(cursor);
    for (const ConvertCase& c : cases) {
        auto converted = platform_event_to_cg_event(c.event, source());
        ASSERT_TRUE(converted.ok()) << c.name;
        const cg::Event& event = *converted;
        EXPECT_EQ(event.type(), c.type) << c.name;
        EXPECT_EQ(event.flags(), c.flags) << c.name;
        EXPECT_EQ(event.integer_field(cg::EventField::SourceUserData), 0)
            << c.name << ": this path sets no marker";
        if (c.type == cg::EventType::KeyDown || c.type == cg::EventType::KeyUp) {
            EXPECT_EQ(event.integer_field(cg::EventField::KeyboardKeycode), c.key_code) << c.name;
        }
        if (c.type != cg::EventType::KeyDown && c.type != cg::EventType::KeyUp &&
            c.type != cg::EventType::ScrollWheel) {
            EXPECT_EQ(event.location(), c.position) << c.name;
            EXPECT_EQ(event.integer_field(cg::EventField::MouseButtonNumber), 0) << c.name;
        }
        if (c.type == cg::EventType::ScrollWheel) {
            EXPECT_EQ(event.integer_field(cg::EventField::ScrollWheelDeltaAxis1), c.wheel1);
            EXPECT_EQ(event.integer_field(cg::EventField::ScrollWheelDeltaAxis2), c.wheel2);
        }
        // Only the converted event is alive: the source and the cursor probe are gone.
        EXPECT_EQ(cg::live_objects_for_tests(), (cg::LiveObjects{baseline.sources, 1})) << c.name;
    }
}

struct FailureCase {
    const char* name;
    PlatformEvent event;
    cg::CreationFailures failures{};
};

TEST_F(PlatformEventTest, FailuresGiveSimulateErrorAndReleaseTheSource) {
    const std::int64_t two_to_31 = std::int64_t{1} << 31;
    const FailureCase cases[] = {
        {"raw key of another kind", PlatformKeyDown{PlatformKey::raw(3, 12)}},
        {"raw key up of another kind", PlatformKeyUp{PlatformKey::raw(0, 12)}},
        {"key without a code", PlatformKeyDown{PlatformKey::positional(22)}},
        {"horizontal scroll of 2^31", PlatformScroll{two_to_31, 0}},
        {"vertical scroll below -2^31", PlatformScroll{0, -two_to_31 - 1}},
        {"unsupported button", PlatformButtonDown{2}},
        {"unsupported button up", PlatformButtonUp{255}},
        {"keyboard event refused",
         PlatformKeyUp{PlatformKey::positional(0)},
         {.keyboard_event = true}},
        {"cursor source refused", PlatformButtonDown{0}, {.hid_system_source = true}},
        {"cursor probe refused", PlatformButtonUp{1}, {.empty_event = true}},
        {"mouse event refused", PlatformButtonDown{0}, {.mouse_event = true}},
        {"move refused", PlatformMoveTo{1, 1}, {.mouse_event = true}},
        {"scroll refused", PlatformScroll{1, 1}, {.scroll_event = true}},
    };
    for (const FailureCase& c : cases) {
        cg::set_creation_failures_for_tests({});
        cg::EventSource given = source();
        cg::set_creation_failures_for_tests(c.failures);
        auto converted = platform_event_to_cg_event(c.event, std::move(given));
        ASSERT_FALSE(converted.ok()) << c.name;
        EXPECT_EQ(converted.error().message(), "Could not simulate event") << c.name;
        EXPECT_EQ(cg::live_objects_for_tests(), baseline) << c.name;
    }
}

TEST_F(PlatformEventTest, KeyUpMasksByCode) {
    const std::pair<MacKeyCode, cg::EventFlags> cases[] = {
        {64, 0x7F0100},   {71, 0x7F0100},   {79, 0x7F0100},   {80, 0x7F0100},   {96, 0x7F0100},
        {101, 0x7F0100},  {103, 0x7F0100},  {105, 0x7F0100},  {107, 0x7F0100},  {109, 0x7F0100},
        {111, 0x7F0100},  {113, 0x7F0100},  {115, 0x7F0100},  {122, 0x7F0100},  {129, 0x7F0100},
        {131, 0x7F0100},  {144, 0x7F0100},  {145, 0x7F0100},  {114, 0x3F0100},  {123, 0x5F0100},
        {126, 0x5F0100},  {0, kAllFlags},   {63, kAllFlags},  {65, kAllFlags},  {95, kAllFlags},
        {102, kAllFlags}, {104, kAllFlags}, {108, kAllFlags}, {110, kAllFlags}, {112, kAllFlags},
        {127, kAllFlags}, {128, kAllFlags}, {132, kAllFlags}, {143, kAllFlags}, {146, kAllFlags},
    };
    cg::set_new_event_flags_for_tests(kAllFlags);
    const cg::EventSource s = source();
    for (const auto& [code, flags] : cases) {
        const cg::Event event =
            clear_function_key_flags(cg::create_keyboard_event(s, code, false), code);
        EXPECT_EQ(event.flags(), flags) << code;
    }
}

TEST_F(PlatformEventTest, PostingWithoutALocationDoesNothing) {
    post_platform_event(PlatformKeyUp{PlatformKey::raw(4, 12)});
    post_platform_event(PlatformButtonDown{0});
    EXPECT_TRUE(cg::posted_events_for_tests().empty());
}

TEST_F(PlatformEventTest, PostingAtALocationPostsUnmarkedAndDropsFailures) {
    set_platform_post_target_for_tests(cg::EventTapLocation::Session, source());
    post_platform_event(PlatformKeyUp{PlatformKey::raw(4, 12)});
    post_platform_event(PlatformKeyUp{PlatformKey::raw(3, 12)});  // fails, silently
    const auto posted = cg::posted_events_for_tests();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].location, cg::EventTapLocation::Session);
    EXPECT_EQ(posted[0].key_code(), 12);
    EXPECT_EQ(posted[0].field(cg::EventField::SourceUserData), 0);
}

}  // namespace
}  // namespace movra::macos::macos_impl
