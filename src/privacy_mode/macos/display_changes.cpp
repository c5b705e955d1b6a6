// Keeping the blackout over display changes: an added display is blacked out, and for a while
// after every change a monitor checks that the system has not loaded a visible table again. When
// an added display cannot be made black, privacy mode ends for all displays, from the main queue.

#include <algorithm>
#include <chrono>
#include <limits>

#include "osapi/src/corefoundation/corefoundation.h"
#include "osapi/src/dispatch/main_queue.h"
#include "osapi/src/foundation/foundation.h"
#include "src/privacy_mode/macos/privacy_mode_macos.h"
#include "src/privacy_mode/macos/privacy_state.h"

namespace libkorvel::privacy_mode::macos {

namespace cg = osapi::coregraphics;
using osapi::foundation::system_log;

namespace {

constexpr auto MONITOR_PERIOD = std::chrono::milliseconds(BLACKOUT_MONITOR_PERIOD_MS);

// The absolute time in whole milliseconds. A clock before the reference date, or one that gives
// no number, reads as 0 rather than wrapping around.
std::uint64_t AbsoluteTimeMs(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0))
        return 0;
    if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

bool ShowsRestoredGamma(DisplayId display) {
    const std::uint32_t capacity = cg::display_gamma_table_capacity(display);
    if (capacity == 0)
        return false;
    const auto table = ReadGammaTable(display, capacity);
    return table && std::any_of(table->begin(), table->end(),
                                [](float sample) { return sample > RESTORED_GAMMA_THRESHOLD; });
}

void BlackoutMonitorTick(std::uint64_t chain);

void ScheduleTick(std::uint64_t chain) {
    osapi::dispatch::after_main(MONITOR_PERIOD, [chain] { BlackoutMonitorTick(chain); });
}

void BlackoutMonitorTick(std::uint64_t chain) {
    std::lock_guard lock(privacy_state_mutex);
    if (chain != privacy_state.monitor_chain)
        return;
    if (!privacy_state.privacy_active) {
        privacy_state.monitor_running = false;
        return;
    }
    const double now = osapi::corefoundation::absolute_time_get_current();
    // A list that cannot be read this tick is checked again on the next one.
    for (DisplayId display : OnlineDisplays().value_or(std::vector<DisplayId>{})) {
        if (ShowsRestoredGamma(display)) {
            system_log("Gamma was restored by system, reapplying blackout");
            for (DisplayId each : OnlineDisplays().value_or(std::vector<DisplayId>{}))
                (void)ApplyBlackoutToDisplay(each);
            break;
        }
    }
    if (AbsoluteTimeMs(now) < privacy_state.monitor_start_ms + BLACKOUT_MONITOR_WINDOW_MS) {
        // Queuing never waits for the main thread, so it is safe under the lock.
        ScheduleTick(chain);
    } else {
        system_log("Blackout monitoring period ended");
        privacy_state.monitor_running = false;
    }
}

void RunDeferredShutdown() {
    std::lock_guard lock(privacy_state_mutex);
    if (privacy_state.shutdown_pending && privacy_state.privacy_active) {
        system_log("Executing deferred privacy mode shutdown");
        (void)SwitchOffDisplaysAndInput();
    }
    privacy_state.shutdown_pending = false;
}

// Saves the added display's table when its UUID is new and blacks it out; requests the shutdown
// when that cannot be done.
void HandleAddedDisplay(DisplayId display) {
    system_log("Display %u added during privacy mode, applying blackout", display);
    const std::string uuid = GetDisplayUUIDString(display);
    if (uuid.empty()) {
        system_log("Failed to get UUID for newly added display %u, exiting privacy mode", display);
        RequestPrivacyModeShutdown("Failed to get UUID for newly added display");
        return;
    }
    if (!privacy_state.saved_gamma_tables.contains(uuid)) {
        const std::uint32_t capacity = cg::display_gamma_table_capacity(display);
        if (capacity == 0) {
            system_log(
                "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table "
                "capacity, exiting privacy mode",
                display, uuid.c_str());
            RequestPrivacyModeShutdown("Newly added display has zero gamma table capacity");
            return;
        }
        if (!SaveGammaTable(display, capacity, uuid)) {
            system_log(
                "DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: "
                "%s), exiting privacy mode",
                display, uuid.c_str());
            RequestPrivacyModeShutdown("Failed to get gamma table for newly added display");
            return;
        }
    }
    if (ApplyBlackoutToDisplay(display)) {
        StartBlackoutMonitor("after new display added");
        return;
    }
    system_log(
        "DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting "
        "privacy mode",
        display, uuid.c_str());
    RequestPrivacyModeShutdown("Failed to blackout newly added display");
}

}  // namespace

void RequestPrivacyModeShutdown(const char* reason) {
    if (privacy_state.shutdown_pending)
        return;
    privacy_state.shutdown_pending = true;
    system_log("Privacy mode shutdown requested: %s", reason);
    osapi::dispatch::async_main(RunDeferredShutdown);
}

void StartBlackoutMonitor(const char* reason) {
    privacy_state.monitor_start_ms =
        AbsoluteTimeMs(osapi::corefoundation::absolute_time_get_current());
    system_log("Starting blackout monitor: %s", reason);
    if (privacy_state.monitor_running)
        return;
    privacy_state.monitor_running = true;
    ScheduleTick(++privacy_state.monitor_chain);
}

void DisplayReconfigurationCallback(DisplayId display, cg::DisplayChangeFlags flags, void*) {
    // Only the notice after a change matters; the one before it comes with this flag.
    if (flags & cg::kDisplayBeginConfigurationFlag)
        return;
    std::lock_guard lock(privacy_state_mutex);
    if (!privacy_state.privacy_active)
        return;
    if (flags & cg::kDisplayAddFlag) {
        HandleAddedDisplay(display);
    } else if (flags & cg::kDisplayRemoveFlag) {
        // Its saved table stays: the display may come back under the same UUID.
        system_log("Display %u removed during privacy mode", display);
        StartBlackoutMonitor("after display removal");
    } else if (flags & cg::kDisplaySetModeFlag) {
        system_log("Display %u mode changed during privacy mode, reapplying blackout", display);
        StartBlackoutMonitor("after display mode change");
    }
}

}  // namespace libkorvel::privacy_mode::macos
