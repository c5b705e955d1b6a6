#pragma once
// The second event path: a small platform-neutral event record turned into a CoreGraphics event
// and posted at a location of its own, all under one lock. Nothing gives this path a location
// yet, so it posts nothing; the conversion is complete all the same.

#include <cstdint>
#include <optional>
#include <variant>

#include "movra/src/macos/key_codes.h"
#include "osapi/src/coregraphics/events.h"
#include "qel_common/src/result.h"

namespace movra::macos::macos_impl {

struct PlatformKeyDown {
    PlatformKey key;
};
struct PlatformKeyUp {
    PlatformKey key;
};
// Buttons: 0 left, 1 right; this path supports no other.
struct PlatformButtonDown {
    std::uint8_t button = 0;
};
struct PlatformButtonUp {
    std::uint8_t button = 0;
};
struct PlatformMoveTo {
    double x = 0;
    double y = 0;
};
struct PlatformScroll {
    std::int64_t horizontal = 0;
    std::int64_t vertical = 0;
};

// Tags 0 to 5 in this order.
using PlatformEvent = std::variant<PlatformKeyDown, PlatformKeyUp, PlatformButtonDown,
                                   PlatformButtonUp, PlatformMoveTo, PlatformScroll>;

// The one error of this path.
inline constexpr std::string_view kSimulateErrorText = "Could not simulate event";
inline constexpr std::string_view kSimulateErrorDebug = "SimulateError";

// Builds the event from the source, which the function takes and releases on every path.
qel_common::Result<osapi::coregraphics::Event> platform_event_to_cg_event(
    const PlatformEvent& event, osapi::coregraphics::EventSource source);

// A key-up event built by the system carries the secondary-function and device bits of function,
// Help and arrow keys; they are cleared so the release matches a hardware one.
osapi::coregraphics::Event clear_function_key_flags(osapi::coregraphics::Event event,
                                                    MacKeyCode key_code);

// Converts and posts the event when this path has a location; conversion failures are dropped.
void post_platform_event(const PlatformEvent& event);

// Gives the path a location and source (none: the path posts nothing again).
void set_platform_post_target_for_tests(
    std::optional<osapi::coregraphics::EventTapLocation> location,
    osapi::coregraphics::EventSource source);

}  // namespace movra::macos::macos_impl
