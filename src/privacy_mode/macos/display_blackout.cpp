// Switching privacy mode on and off: the gamma tables of every online display and the event tap.

#include <algorithm>
#include <optional>

#include "osapi/src/colorsync/colorsync.h"
#include "osapi/src/corefoundation/corefoundation.h"
#include "osapi/src/dispatch/main_queue.h"
#include "osapi/src/foundation/foundation.h"
#include "src/privacy_mode/macos/privacy_mode_macos.h"
#include "src/privacy_mode/macos/privacy_state.h"

namespace libkorvel::privacy_mode::macos {

namespace cg = osapi::coregraphics;
using osapi::foundation::system_log;

std::mutex privacy_state_mutex;
PrivacyState privacy_state;

namespace {

enum class Fallback { Silent, Logged };

// Undoes a switch-on that failed half-way; privacy mode stays off.
void CleanupFailedSwitchOn(Fallback fallback) {
    cg::display_remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
    RemoveEventTap();
    if (!RestoreSavedGamma()) {
        if (fallback == Fallback::Logged)
            system_log(
                "Some displays failed to restore gamma during cleanup, using "
                "CGDisplayRestoreColorSyncSettings as fallback");
        osapi::colorsync::display_restore_colorsync_settings();
    }
}

bool LoadZeroTable(DisplayId display, std::uint32_t capacity, cg::CgError* error) {
    const std::vector<float> zeros(capacity, 0.0f);
    *error = cg::set_display_transfer_by_table(display, capacity, zeros.data(), zeros.data(),
                                               zeros.data());
    return *error == cg::kCgSuccess;
}

bool SwitchOn() {
    if (privacy_state.privacy_active)
        return true;
    if (!CreateEventTap())
        return false;
    cg::display_register_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);

    const std::optional<std::vector<DisplayId>> online = OnlineDisplays();
    if (!online) {
        // Not knowing the displays is not the same as having none: nothing would be blacked out.
        system_log(
            "MacSetPrivacyMode: Failed to get the online display list, privacy mode requires "
            "all displays");
        CleanupFailedSwitchOn(Fallback::Silent);
        return false;
    }
    const std::vector<DisplayId>& displays = *online;
    if (displays.empty()) {
        privacy_state.privacy_active = true;
        return true;
    }

    std::uint32_t attempts = 0;
    std::uint32_t successes = 0;
    for (DisplayId display : displays) {
        const std::string uuid = GetDisplayUUIDString(display);
        if (uuid.empty()) {
            system_log(
                "MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all "
                "displays",
                display);
            CleanupFailedSwitchOn(Fallback::Silent);
            return false;
        }
        if (!privacy_state.saved_gamma_tables.contains(uuid)) {
            const std::uint32_t capacity = cg::display_gamma_table_capacity(display);
            if (capacity == 0)
                system_log(
                    "MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not "
                    "supported",
                    display, uuid.c_str());
            else if (!SaveGammaTable(display, capacity, uuid))
                system_log("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)",
                           display, uuid.c_str());
        }
        // A display whose table could not be saved stays as it is and is not counted.
        if (!privacy_state.saved_gamma_tables.contains(uuid))
            continue;
        const std::uint32_t capacity = cg::display_gamma_table_capacity(display);
        if (capacity == 0) {
            system_log(
                "MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for "
                "blackout",
                display, uuid.c_str());
            continue;
        }
        ++attempts;
        cg::CgError error = cg::kCgSuccess;
        if (LoadZeroTable(display, capacity, &error))
            ++successes;
        else
            system_log(
                "MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)",
                display, uuid.c_str(), error);
    }

    if (attempts > 0 && successes < attempts) {
        system_log("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)",
                   successes, attempts);
        CleanupFailedSwitchOn(Fallback::Logged);
        return false;
    }
    privacy_state.privacy_active = true;
    return true;
}

bool SwitchOff() {
    if (!privacy_state.privacy_active)
        return true;
    return SwitchOffDisplaysAndInput();
}

}  // namespace

std::optional<std::vector<DisplayId>> OnlineDisplays() {
    std::uint32_t count = 0;
    if (cg::get_online_display_list(0, nullptr, &count) != cg::kCgSuccess)
        return std::nullopt;
    if (count == 0)
        return std::vector<DisplayId>{};
    std::vector<DisplayId> displays(count);
    if (cg::get_online_display_list(count, displays.data(), &count) != cg::kCgSuccess)
        return std::nullopt;
    displays.resize(std::min<size_t>(count, displays.size()));
    return displays;
}

std::optional<std::vector<float>> ReadGammaTable(DisplayId display, std::uint32_t capacity) {
    std::vector<float> red(capacity, 0.0f);
    std::vector<float> green(capacity, 0.0f);
    std::vector<float> blue(capacity, 0.0f);
    std::uint32_t samples = 0;
    if (cg::get_display_transfer_by_table(display, capacity, red.data(), green.data(), blue.data(),
                                          &samples) != cg::kCgSuccess)
        return std::nullopt;
    // The platform never reports more than it was given room for; keep it so regardless.
    const size_t n = std::min(samples, capacity);
    std::vector<float> table;
    table.reserve(3 * n);
    table.insert(table.end(), red.begin(), red.begin() + n);
    table.insert(table.end(), green.begin(), green.begin() + n);
    table.insert(table.end(), blue.begin(), blue.begin() + n);
    return table;
}

bool SaveGammaTable(DisplayId display, std::uint32_t capacity, const std::string& uuid) {
    auto table = ReadGammaTable(display, capacity);
    if (!table)
        return false;
    privacy_state.saved_gamma_tables[uuid] = std::move(*table);
    return true;
}

bool RestoreSavedGamma() {
    if (privacy_state.saved_gamma_tables.empty())
        return true;
    const std::optional<std::vector<DisplayId>> online = OnlineDisplays();
    if (!online) {
        system_log("Failed to get the online display list, keeping %zu saved gamma tables",
                   privacy_state.saved_gamma_tables.size());
        return false;
    }
    bool result = true;
    for (const auto& [uuid, samples] : privacy_state.saved_gamma_tables) {
        std::optional<DisplayId> target;
        for (DisplayId display : *online) {
            if (GetDisplayUUIDString(display) == uuid) {
                target = display;
                break;
            }
        }
        if (!target) {
            system_log("Display with UUID %s no longer online, skipping gamma restore",
                       uuid.c_str());
            continue;
        }
        const size_t n = samples.size() / 3;
        if (n == 0)
            continue;
        const cg::CgError error = cg::set_display_transfer_by_table(
            *target, static_cast<std::uint32_t>(n), samples.data(), samples.data() + n,
            samples.data() + 2 * n);
        if (error != cg::kCgSuccess) {
            system_log("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", *target,
                       uuid.c_str(), error);
            result = false;
        }
    }
    privacy_state.saved_gamma_tables.clear();
    return result;
}

bool SwitchOffDisplaysAndInput() {
    cg::display_remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
    RemoveEventTap();
    const bool restored = RestoreSavedGamma();
    // Whatever the saved tables did, the calibration is the safe end state.
    osapi::colorsync::display_restore_colorsync_settings();
    privacy_state.monitor_start_ms = 0;
    privacy_state.privacy_active = false;
    privacy_state.shutdown_pending = false;
    privacy_state.monitor_running = false;
    ++privacy_state.monitor_chain;  // a tick still queued belongs to no chain now
    return restored;
}

bool ApplyBlackoutToDisplay(DisplayId display) {
    const std::uint32_t capacity = cg::display_gamma_table_capacity(display);
    if (capacity == 0) {
        system_log(
            "ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not "
            "supported",
            display);
        return false;
    }
    cg::CgError error = cg::kCgSuccess;
    if (!LoadZeroTable(display, capacity, &error)) {
        system_log("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", display,
                   error);
        return false;
    }
    return true;
}

std::string GetDisplayUUIDString(DisplayId display) {
    namespace cf = osapi::corefoundation;
    const cf::Uuid uuid = osapi::colorsync::display_create_uuid_from_display_id(display);
    if (!uuid)
        return {};
    const cf::String text = cf::uuid_create_string(uuid);
    if (!text)
        return {};
    char buffer[128];
    if (!cf::string_get_cstring(text, buffer, sizeof buffer, cf::StringEncoding::Utf8))
        return {};
    return buffer;
}

bool MacSetPrivacyMode(bool on) {
    // The tap and its run-loop source belong to the main thread; a caller elsewhere has the whole
    // switch carried there and takes the lock only there, so it never waits for the main thread
    // while holding it.
    if (!osapi::foundation::is_main_thread()) {
        bool result = false;
        osapi::dispatch::sync_main([&] { result = MacSetPrivacyMode(on); });
        return result;
    }
    std::lock_guard lock(privacy_state_mutex);
    return on ? SwitchOn() : SwitchOff();
}

bool MacPrivacyModeIsActive() {
    std::lock_guard lock(privacy_state_mutex);
    return privacy_state.privacy_active;
}

PrivacyStateView privacy_state_for_tests() {
    std::lock_guard lock(privacy_state_mutex);
    return {privacy_state.privacy_active,   privacy_state.shutdown_pending,
            privacy_state.monitor_running,  static_cast<bool>(privacy_state.event_tap),
            privacy_state.monitor_start_ms, privacy_state.saved_gamma_tables};
}

}  // namespace libkorvel::privacy_mode::macos
