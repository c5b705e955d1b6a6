#include "osapi/src/coregraphics/events.h"

#include <gtest/gtest.h>

namespace {

namespace cg = osapi::coregraphics;

class CoreGraphicsEventsTest : public ::testing::Test {
  protected:
    void SetUp() override { cg::reset_events_for_tests(); }
    void TearDown() override {
        cg::reset_events_for_tests();
        EXPECT_EQ(cg::live_objects_for_tests(), cg::LiveObjects{}) << "an object was leaked";
    }
};

TEST_F(CoreGraphicsEventsTest, SourcesAndEventsAreSharedAndCountedUntilTheLastReference) {
    {
        cg::EventSource source = cg::create_event_source(cg::EventSourceState::HidSystem);
        ASSERT_TRUE(source);
        cg::Event event = cg::create_keyboard_event(source, 58, false);
        cg::Event same = event;
        EXPECT_EQ((cg::live_objects_for_tests()), (cg::LiveObjects{1, 1}));
        same.set_flags(cg::kFlagShift);
        EXPECT_EQ(event.flags(), cg::kFlagShift) << "copies are references to one event";
        EXPECT_EQ(event.type(), cg::EventType::KeyUp);
        EXPECT_EQ(event.integer_field(cg::EventField::KeyboardKeycode), 58);
        EXPECT_EQ(event.integer_field(cg::EventField::SourceStateId), 1);
        EXPECT_EQ(event.integer_field(cg::EventField::SourceUserData), 0);
    }
    EXPECT_EQ(cg::live_objects_for_tests(), cg::LiveObjects{});
}

TEST_F(CoreGraphicsEventsTest, PostedEventsAreRecordedAsTheyEnteredTheStream) {
    cg::set_new_event_flags_for_tests(cg::kFlagNonCoalesced);
    cg::set_cursor_position_for_tests({10, 20});
    const cg::EventSource source = cg::create_event_source(cg::EventSourceState::CombinedSession);
    cg::Event key = cg::create_keyboard_event(source, 0, true);
    key.set_integer_field(cg::EventField::SourceUserData, 100);
    cg::post_event(cg::EventTapLocation::Hid, key);
    key.set_flags(0);  // after posting: the record keeps what was posted
    cg::post_event(cg::EventTapLocation::Session,
                   cg::create_scroll_wheel_event(source, cg::ScrollEventUnit::Pixel, 2, -3, 4));
    cg::post_event(cg::EventTapLocation::Hid, cg::create_event(source));

    const auto posted = cg::posted_events_for_tests();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].location, cg::EventTapLocation::Hid);
    EXPECT_EQ(posted[0].type, cg::EventType::KeyDown);
    EXPECT_EQ(posted[0].flags, cg::kFlagNonCoalesced);
    EXPECT_EQ(posted[0].field(cg::EventField::SourceUserData), 100);
    EXPECT_EQ(posted[0].field(cg::EventField::SourceStateId), 0);
    EXPECT_EQ(posted[1].type, cg::EventType::ScrollWheel);
    EXPECT_EQ(posted[1].wheel_count, 2u);
    EXPECT_EQ(posted[1].field(cg::EventField::ScrollWheelDeltaAxis1), -3);
    EXPECT_EQ(posted[1].field(cg::EventField::ScrollWheelDeltaAxis2), 4);
    EXPECT_EQ(posted[2].type, cg::EventType::Null);
    EXPECT_EQ(posted[2].position, (cg::Point{10, 20}));
}

TEST_F(CoreGraphicsEventsTest, RefusedCreationsGiveNullHandles) {
    cg::set_creation_failures_for_tests({.hid_system_source = true, .mouse_event = true});
    EXPECT_FALSE(cg::create_event_source(cg::EventSourceState::HidSystem));
    const cg::EventSource source = cg::create_event_source(cg::EventSourceState::CombinedSession);
    ASSERT_TRUE(source);
    EXPECT_FALSE(cg::create_mouse_event(source, cg::EventType::LeftMouseDown, {1, 2},
                                        cg::MouseButtonNumber::Left));
    EXPECT_TRUE(cg::create_keyboard_event(source, 1, true));
    // A null source is allowed; its events belong to no source.
    cg::Event orphan = cg::create_keyboard_event(cg::EventSource(), 1, true);
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan.integer_field(cg::EventField::SourceStateId), -1);
}

TEST_F(CoreGraphicsEventsTest, TheFilterSeesEachPostedEventAndMayDropIt) {
    cg::set_posted_event_filter([](cg::EventTapLocation, const cg::Event& event) {
        return event.integer_field(cg::EventField::SourceUserData) == 100 ? event : cg::Event();
    });
    const cg::EventSource source = cg::create_event_source(cg::EventSourceState::HidSystem);
    cg::Event marked = cg::create_keyboard_event(source, 1, true);
    marked.set_integer_field(cg::EventField::SourceUserData, 100);
    cg::post_event(cg::EventTapLocation::Hid, marked);
    cg::post_event(cg::EventTapLocation::Hid, cg::create_keyboard_event(source, 2, true));
    const auto posted = cg::posted_events_for_tests();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].key_code(), 1);
}

}  // namespace
