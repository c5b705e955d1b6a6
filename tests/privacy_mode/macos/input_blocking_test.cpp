// The privacy-mode event tap: which input it swallows, which it lets pass, and how it comes back
// when the system switches it off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "movra/src/macos/injected_event_marker.h"
#include "tests/privacy_mode/macos/privacy_fixture.h"

namespace korvel::privacy_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Events built from a table of cases are sent through the simulated event tap that privacy mode
// installs, and each is expected to come out again or be swallowed. An event is swallowed when its
// type is in the tap's mask, its source state is HidSystem and it lacks the injection marker;
// failing one of the three, it passes. TapFilter runs its cases with privacy mode on and off,
// while TapDisabled has the system switch the tap off and expects it enabled and blocking again.
struct FilterCase {
    const char* name;
    cg::EventType type;
    cg::EventSourceState source;
    bool marked;
    bool passes;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const FilterCase& c, std::ostream* out) {
    *out << c.name;
}

class TapFilter : public PrivacyMachine, public ::testing::WithParamInterface<FilterCase> {
  protected:
    // The type picks the constructor, because a key, a scroll and a mouse event carry different
    // data; the source state and the marker are then what the tap's callback judges.
    static cg::Event make_event(const FilterCase& c) {
        cg::EventSource source = cg::create_event_source(c.source);
        cg::Event event;
        switch (c.type) {
            case cg::EventType::KeyDown:
            case cg::EventType::KeyUp:
                event = cg::create_keyboard_event(source, 0, c.type == cg::EventType::KeyDown);
                break;
            case cg::EventType::ScrollWheel:
                event = cg::create_scroll_wheel_event(source, cg::ScrollEventUnit::Pixel, 1, 3);
                break;
            default:
                // FlagsChanged lands here as well. Although built by the mouse constructor, it
                // carries the type it was given, and the type is what the mask selects by.
                event =
                    cg::create_mouse_event(source, c.type, {10, 20}, cg::MouseButtonNumber::Left);
        }
        // The marker travels in the user-data field of the event, so marked input is let through
        // even when its source state is HidSystem, as in MarkedHardwareKeyDown.
        if (c.marked)
            event.set_integer_field(cg::EventField::SourceUserData,
                                    movra::macos::macos_impl::INJECTED_EVENT_MARKER);
        return event;
    }
};

TEST_P(TapFilter, DropsOnlyUnmarkedHardwareInput) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const cg::Event event = make_event(GetParam());
    // The delivery returns the event, or an empty one that converts to false when the tap dropped
    // it.
    EXPECT_EQ(static_cast<bool>(cg::deliver_hardware_event_for_tests(event)), GetParam().passes);

    // Posted into the stream at the HID location, the same event meets the same tap.
    cg::post_event(cg::EventTapLocation::Hid, event);
    EXPECT_EQ(cg::posted_events_for_tests().size(), GetParam().passes ? 1u : 0u);
    EXPECT_THAT(system_log(), IsEmpty());
}

// Privacy mode is not switched on here, so the passes column is ignored and even the cases with
// false must get through.
TEST_P(TapFilter, PassesEverythingWhileOff) {
    EXPECT_TRUE(cg::deliver_hardware_event_for_tests(make_event(GetParam())));
}

// Unmarked input with a source state other than HidSystem passes as well, so the missing marker
// alone does not block an event.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapFilter,
    ::testing::Values(FilterCase{"HardwareKeyDown", cg::EventType::KeyDown,
                                 cg::EventSourceState::HidSystem, false, false},
                      FilterCase{"HardwareKeyUp", cg::EventType::KeyUp,
                                 cg::EventSourceState::HidSystem, false, false},
                      FilterCase{"HardwareMouseMoved", cg::EventType::MouseMoved,
                                 cg::EventSourceState::HidSystem, false, false},
                      FilterCase{"HardwareLeftDown", cg::EventType::LeftMouseDown,
                                 cg::EventSourceState::HidSystem, false, false},
                      FilterCase{"HardwareOtherDragged", cg::EventType::OtherMouseDragged,
                                 cg::EventSourceState::HidSystem, false, false},
                      FilterCase{"HardwareScroll", cg::EventType::ScrollWheel,
                                 cg::EventSourceState::HidSystem, false, false},
                      // Modifier keys alone are outside the mask: the callback never sees them.
                      FilterCase{"HardwareFlagsChanged", cg::EventType::FlagsChanged,
                                 cg::EventSourceState::HidSystem, false, true},
                      FilterCase{"InjectedKeyDown", cg::EventType::KeyDown,
                                 cg::EventSourceState::CombinedSession, true, true},
                      FilterCase{"MarkedHardwareKeyDown", cg::EventType::KeyDown,
                                 cg::EventSourceState::HidSystem, true, true},
                      FilterCase{"UnmarkedCombinedSessionKeyDown", cg::EventType::KeyDown,
                                 cg::EventSourceState::CombinedSession, false, true},
                      FilterCase{"UnmarkedPrivateMouseMoved", cg::EventType::MouseMoved,
                                 cg::EventSourceState::Private, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct DisabledCase {
    const char* name;
    // Delivered to the tap's callback in place of an input event, to tell it that the system
    // switched the tap off.
    cg::EventType reason;
    const char* line;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const DisabledCase& c, std::ostream* out) {
    *out << c.name;
}

class TapDisabled : public PrivacyMachine, public ::testing::WithParamInterface<DisabledCase> {};

TEST_P(TapDisabled, IsEnabledAgainAndTheNoticePasses) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // One answer per tap, true when the callback handed the notice back.
    auto answers = cg::disable_event_taps_for_tests(GetParam().reason);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]) << "the notice was dropped";
    EXPECT_THAT(system_log(), ElementsAre(GetParam().line));
    auto taps = cg::event_taps_for_tests();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_TRUE(taps[0].enabled);
    // And it blocks again.
    cg::EventSource hardware = cg::create_event_source(cg::EventSourceState::HidSystem);
    // The enabled flag alone would not show that the filter still works, so an unmarked hardware
    // key press is sent and must be dropped.
    EXPECT_FALSE(
        cg::deliver_hardware_event_for_tests(cg::create_keyboard_event(hardware, 1, true)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TapDisabled,
    ::testing::Values(DisabledCase{"ByTimeout", cg::EventType::TapDisabledByTimeout,
                                   "EventTap was disabled by timeout, re-enabling"},
                      DisabledCase{"ByUserInput", cg::EventType::TapDisabledByUserInput,
                                   "EventTap was disabled by user input, re-enabling"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::privacy_test
