/*
 * Passes display requests on to the shared in-memory display state: a stored UUID becomes a new
 * object that the caller holds, and a restore is counted before the state resets the calibrations.
 */
#include "osapi/src/colorsync/colorsync.h"

#include <atomic>

#include "osapi/src/coregraphics/display_state.h"

namespace osapi::colorsync {

namespace {
std::atomic<std::uint64_t> restores{0};
}

corefoundation::Uuid display_create_uuid_from_display_id(coregraphics::DisplayId display) {
    auto bytes = coregraphics::display_state::display_uuid(display);
    if (!bytes)
        return {};
    return corefoundation::uuid_create_from_bytes(*bytes);
}

void display_restore_colorsync_settings() {
    restores.fetch_add(1);
    coregraphics::display_state::restore_every_calibration();
}

std::uint64_t restore_count_for_tests() {
    return restores.load();
}

}  // namespace osapi::colorsync
