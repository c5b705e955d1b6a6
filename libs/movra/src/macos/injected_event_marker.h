#pragma once
// The mark of the service's own input: every event the input simulation posts carries this value
// in its source-user-data field (CoreGraphics integer field 42), so a filter of local input can
// let it through.

#include <cstdint>

#include "osapi/src/coregraphics/events.h"

namespace movra::macos::macos_impl {

inline constexpr std::int64_t INJECTED_EVENT_MARKER = 100;
inline constexpr osapi::coregraphics::EventField kInjectedMarkerField =
    osapi::coregraphics::EventField::SourceUserData;

inline bool is_injected_event(const osapi::coregraphics::Event& event) {
    return event.integer_field(kInjectedMarkerField) == INJECTED_EVENT_MARKER;
}

}  // namespace movra::macos::macos_impl
