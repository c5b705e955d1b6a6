#pragma once
// Inside the osapi stand-ins only: what the ColorSync stand-in needs of the in-memory displays.

#include <array>
#include <cstdint>
#include <optional>

#include "osapi/src/coregraphics/displays.h"

namespace osapi::coregraphics::display_state {

// The display's UUID; none for an unknown display or one without UUID.
std::optional<std::array<std::uint8_t, 16>> display_uuid(DisplayId display);

// Loads every display's calibration as its current table and records the call.
void restore_every_calibration();

}  // namespace osapi::coregraphics::display_state
