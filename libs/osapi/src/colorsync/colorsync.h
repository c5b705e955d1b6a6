#pragma once
// ColorSync: the UUID that names a display across reconnections, and the restore of every
// display's gamma to its ColorSync calibration. The stand-in answers from the in-memory displays
// of osapi/src/coregraphics/displays.h; the restore is recorded there among the display calls.

#include <cstdint>

#include "osapi/src/corefoundation/corefoundation.h"
#include "osapi/src/coregraphics/displays.h"

namespace osapi::colorsync {

// A new UUID object for the display; null for an unknown display or one without UUID.
corefoundation::Uuid display_create_uuid_from_display_id(coregraphics::DisplayId display);

// Puts every online display back to its calibration.
void display_restore_colorsync_settings();

// Stand-in only: how many restores this process has asked for.
std::uint64_t restore_count_for_tests();

}  // namespace osapi::colorsync
