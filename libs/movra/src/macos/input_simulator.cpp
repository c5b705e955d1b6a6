/*
 * Turns a key into a Mac key code and posts its key-up through one simulator shared by the whole
 * process. release_key holds the shared mutex while it resolves the code, builds the event and
 * hands it to post_marked_event, which settles the flags and adds the mark before posting. The
 * simulator is set up on first use, with its double-click interval and event source.
 */
#include "movra/src/macos/input_simulator.h"

#include <cmath>
#include <limits>

#include "movra/src/macos/injected_event_marker.h"
#include "osapi/src/appkit/event.h"
#include "qel_common/src/log.h"

namespace movra::macos::macos_impl {

constexpr std::string_view LOG_TARGET = "movra::macos::macos_impl";

namespace cg = ::osapi::coregraphics;

namespace {

constexpr MacKeyCode kF11 = 103;

// Milliseconds of a positive number of seconds, fraction dropped, held to the 32-bit range.
std::uint32_t interval_milliseconds(double seconds) {
    const double milliseconds = seconds * 1000.0;
    // The negated test also sends NaN to the maximum, since casting it to an integer is undefined;
    // 0.5 s gives 500, 5000000 s gives 4294967295.
    if (!(milliseconds < static_cast<double>(std::numeric_limits<std::uint32_t>::max())))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(milliseconds);
}

}  // namespace

InputSimulator new_input_simulator() {
    InputSimulator simulator;
    const auto seconds = ::osapi::appkit::double_click_interval_seconds();
    // NaN and non-positive answers keep the default, as does an unavailable NSEvent.
    if (seconds && *seconds > 0) {
        simulator.double_click_interval_ms = interval_milliseconds(*seconds);
        QLOG_INFO("double click interval: {}ms", simulator.double_click_interval_ms);
    }
    simulator.event_source = cg::create_event_source(cg::EventSourceState::CombinedSession);
    return simulator;
}

std::shared_ptr<SharedInputSimulator> shared_input_simulator() {
    // A function-local static is initialised once even when threads race here, so setup needs no
    // lock of its own.
    static const std::shared_ptr<SharedInputSimulator> shared = [] {
        auto made = std::make_shared<SharedInputSimulator>();
        made->simulator = new_input_simulator();
        return made;
    }();
    return shared;
}

void post_marked_event(cg::EventFlags flags, bool ignore_flags, cg::Event event,
                       MacKeyCode key_code) {
    if (!event)
        return;
    if (!ignore_flags && (key_code != kF11 || flags != 0))
        event.set_flags(flags);
    event.set_integer_field(kInjectedMarkerField, INJECTED_EVENT_MARKER);
    cg::post_event(cg::EventTapLocation::Hid, event);
}

MacKeyCode key_to_mac_code(InputSimulator& simulator, const KeyboardKey& key) {
    switch (key.key) {
        case Key::Layout:
            return char_to_mac_code(simulator, key.character);
        case Key::Raw:
            return key.code;
        default:
            return named_key_to_mac_code(key.key);
    }
}

void release_key(const KeyboardKey& key) {
    const auto shared = shared_input_simulator();
    // Held until the event is posted, so the flags and the event source cannot change midway for
    // callers that keep to the mutex.
    std::lock_guard lock(shared->mutex);
    InputSimulator& simulator = shared->simulator;
    const MacKeyCode code = key_to_mac_code(simulator, key);
    if (!simulator.event_source)
        return;
    osapi::coregraphics::Event event =
        osapi::coregraphics::create_keyboard_event(simulator.event_source, code, false);
    if (event)
        post_marked_event(simulator.flags, simulator.ignore_flags, std::move(event), code);
}

}  // namespace movra::macos::macos_impl
