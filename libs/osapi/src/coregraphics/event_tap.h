#pragma once
// CoreGraphics event taps: a callback that sees the events of the types in its mask at a point of
// the event stream and may pass, replace or drop each. A tap stands behind a CoreFoundation mach
// port; its callback runs on the run loop that a source of that port is scheduled in, and only
// while the tap is enabled.
//
// The stand-in delivers what tests hand it as hardware input, and every event posted at the
// tap's location (osapi/src/coregraphics/events.h), to each tap at that location that is enabled,
// whose source is in the main run loop and whose mask holds the event's type. Tests can refuse
// the creation and play the system switching a tap off.

#include <cstdint>
#include <vector>

#include "osapi/src/corefoundation/corefoundation.h"
#include "osapi/src/coregraphics/events.h"

namespace osapi::coregraphics {

using EventMask = std::uint64_t;

constexpr EventMask event_mask_bit(EventType type) {
    return EventMask{1} << static_cast<std::uint32_t>(type);
}

enum class EventTapPlacement : std::uint32_t { HeadInsert = 0, TailAppend = 1 };
// Default taps may change and drop events; listen-only taps only see them.
enum class EventTapOptions : std::uint32_t { Default = 0, ListenOnly = 1 };

// What the system passes as the first argument of a callback; opaque.
using EventTapProxy = struct EventTapProxyTag*;

// Answers the event to pass on (the one given or another), or a null event to drop it. For the
// two tap-disabled types the event is the system's notice.
using EventTapCallback = Event (*)(EventTapProxy proxy, EventType type, const Event& event,
                                   void* user_info);

// A null port when the system refuses (no accessibility permission, say).
corefoundation::MachPort event_tap_create(EventTapLocation location, EventTapPlacement placement,
                                          EventTapOptions options, EventMask mask,
                                          EventTapCallback callback, void* user_info);
// A new tap starts disabled until it is enabled.
void event_tap_enable(const corefoundation::MachPort& tap, bool enable);
bool event_tap_is_enabled(const corefoundation::MachPort& tap);

// --- Test hooks ----------------------------------------------------------------------------

void set_event_tap_creation_fails_for_tests(bool fails);

// The taps whose port is still referenced, in creation order.
struct EventTapInfo {
    EventTapLocation location;
    EventTapPlacement placement;
    EventTapOptions options;
    EventMask mask;
    bool enabled;
    bool in_main_run_loop;  // a source of the tap is scheduled in the main run loop's common modes
};
std::vector<EventTapInfo> event_taps_for_tests();

// Local hardware input entering at the HID location: the event after every tap that saw it, or
// null when one dropped it. Called on the thread that plays the main run loop.
Event deliver_hardware_event_for_tests(const Event& event);

// The system switches every live tap off for the reason (TapDisabledByTimeout or
// TapDisabledByUserInput) and tells each callback that can run; answers what the callbacks
// returned for the notice, in tap order.
std::vector<Event> disable_event_taps_for_tests(EventType reason);

// Forgets every tap and the refusal.
void reset_event_taps_for_tests();

}  // namespace osapi::coregraphics
