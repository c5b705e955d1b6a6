// The injector's construction and the posting of marked events.

#include "movra/src/macos/input_simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "movra/src/macos/injected_event_marker.h"
#include "osapi/src/appkit/event.h"
#include "testsupport/log_capture.h"

namespace movra::macos::macos_impl {
namespace {

namespace cg = ::osapi::coregraphics;
using korvel::testing::LogCapture;

class InputSimulatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cg::reset_events_for_tests();
        // The shared simulator, once made, keeps its source for the life of the process.
        baseline = cg::live_objects_for_tests();
    }
    void TearDown() override {
        ::osapi::appkit::set_double_click_interval_for_tests(0.5);
        cg::reset_events_for_tests();
        EXPECT_EQ(cg::live_objects_for_tests(), baseline) << "an object was not released";
    }
    cg::LiveObjects baseline;
};

struct IntervalCase {
    std::optional<double> seconds;
    std::uint32_t milliseconds;
    bool logged;
};

TEST_F(InputSimulatorTest, DoubleClickIntervalFromTheSystemOrFiveHundred) {
    const IntervalCase cases[] = {
        {0.5, 500, true},
        {0.25, 250, true},
        {0.0015, 1, true},  // the fraction is dropped
        {1e12, std::numeric_limits<std::uint32_t>::max(), true},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint32_t>::max(), true},
        {0.0, 500, false},
        {-1.0, 500, false},
        {std::nan(""), 500, false},
        {std::nullopt, 500, false},  // NSEvent unavailable
    };
    for (const IntervalCase& c : cases) {
        const std::string shown = c.seconds ? std::to_string(*c.seconds) : "none";
        ::osapi::appkit::set_double_click_interval_for_tests(c.seconds);
        LogCapture log;
        const InputSimulator simulator = new_input_simulator();
        EXPECT_EQ(simulator.double_click_interval_ms, c.milliseconds) << shown;
        const auto messages = log.messages();
        if (c.logged) {
            EXPECT_EQ(messages, std::vector<std::string>{fmt::format("double click interval: {}ms",
                                                                     c.milliseconds)})
                << shown;
        } else {
            EXPECT_TRUE(messages.empty()) << shown;
        }
    }
}

TEST_F(InputSimulatorTest, StartsWithACombinedSessionSourceAndNoFlags) {
    {
        const InputSimulator simulator = new_input_simulator();
        ASSERT_TRUE(simulator.event_source);
        EXPECT_EQ(simulator.event_source.state(), cg::EventSourceState::CombinedSession);
        EXPECT_EQ(simulator.flags, 0u);
        EXPECT_FALSE(simulator.ignore_flags);
        EXPECT_TRUE(simulator.layout_key_maps.empty());
        EXPECT_EQ(cg::live_objects_for_tests().sources, baseline.sources + 1);
    }
    cg::set_creation_failures_for_tests({.combined_session_source = true});
    EXPECT_FALSE(new_input_simulator().event_source) << "made all the same, without a source";
}

struct PostCase {
    const char* name;
    cg::EventFlags created_with;
    cg::EventFlags flags;
    bool ignore_flags;
    MacKeyCode code;
    cg::EventFlags posted_with;
};

TEST_F(InputSimulatorTest, PostMarkedEventFlagRules) {
    const PostCase cases[] = {
        {"zero flags clear the modifiers", 0x20100, 0, false, 0, 0},
        {"flags replace the event's", 0x20100, 0x100000, false, 0, 0x100000},
        {"F11 keeps its own with zero flags", 0x800100, 0, false, 103, 0x800100},
        {"F11 takes non-zero flags", 0x800100, 0x100000, false, 103, 0x100000},
        {"F12 is like any other key", 0x800100, 0, false, 111, 0},
        {"ignored flags leave the event's", 0x20100, 0x100000, true, 0, 0x20100},
        {"ignored flags on F11", 0x800100, 0x100000, true, 103, 0x800100},
        {"no-code events follow the rule too", 0x20100, 0, false, kNoKeyCode, 0},
    };
    const cg::EventSource source = cg::create_event_source(cg::EventSourceState::CombinedSession);
    for (const PostCase& c : cases) {
        cg::clear_posted_events_for_tests();
        cg::set_new_event_flags_for_tests(c.created_with);
        post_marked_event(c.flags, c.ignore_flags, cg::create_keyboard_event(source, c.code, false),
                          c.code);
        const auto posted = cg::posted_events_for_tests();
        ASSERT_EQ(posted.size(), 1u) << c.name;
        EXPECT_EQ(posted[0].flags, c.posted_with) << c.name;
        EXPECT_EQ(posted[0].location, cg::EventTapLocation::Hid) << c.name;
        EXPECT_EQ(posted[0].field(cg::EventField::SourceUserData), INJECTED_EVENT_MARKER) << c.name;
        EXPECT_EQ(posted[0].type, cg::EventType::KeyUp) << c.name;
        EXPECT_EQ(posted[0].key_code(), c.code) << c.name;
        EXPECT_EQ(cg::live_objects_for_tests().events, baseline.events)
            << c.name << ": the event was kept";
    }
}

TEST_F(InputSimulatorTest, PostMarkedEventOfANullEventPostsNothing) {
    post_marked_event(0, false, cg::Event(), 0);
    EXPECT_TRUE(cg::posted_events_for_tests().empty());
}

TEST(SharedInputSimulator, IsOneObject) {
    const auto first = shared_input_simulator();
    const auto second = shared_input_simulator();
    EXPECT_EQ(first.get(), second.get());
}

}  // namespace
}  // namespace movra::macos::macos_impl
