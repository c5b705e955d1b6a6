#pragma once
// AppKit's event class NSEvent, for the one class property the service reads: the system's
// double-click interval. The class may be unavailable (no AppKit in the process).

#include <optional>

namespace osapi::appkit {

// The double-click interval in seconds; none when NSEvent is unavailable. The system may answer
// any value, zero, negative and NaN included.
std::optional<double> double_click_interval_seconds();

// Replaces the system's answer; `std::nullopt` makes NSEvent unavailable. Until the first call the
// stand-in answers 0.5 seconds, the platform's default.
void set_double_click_interval_for_tests(std::optional<double> seconds);

}  // namespace osapi::appkit
