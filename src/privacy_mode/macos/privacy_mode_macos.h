#pragma once
// The platform half of privacy mode: every online display blacked out through an all-zero gamma
// table (its own table saved under its UUID first) and local hardware input swallowed by an
// event tap that lets the service's injected events pass; display changes while it is on keep
// the blackout in force. Lines go to the system log, not to the service's log files.
//
// Everything runs on the main thread: a caller elsewhere has the whole switch carried there, and
// no code waits for the main thread while it holds the display state's lock, which the main-queue
// work of the blackout monitor takes as well.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "osapi/src/coregraphics/displays.h"
#include "osapi/src/coregraphics/event_tap.h"

namespace libkorvel::privacy_mode::macos {

using osapi::coregraphics::DisplayId;

// Local input the tap sees: mouse buttons, moves and drags, keys and the scroll wheel. Modifier
// keys alone (flags changed) are left alone.
inline constexpr osapi::coregraphics::EventMask PRIVACY_EVENT_MASK = 0x0E400CFE;

inline constexpr std::uint64_t BLACKOUT_MONITOR_PERIOD_MS = 200;
inline constexpr std::uint64_t BLACKOUT_MONITOR_WINDOW_MS = 5000;
// A sample above this in any channel means the system loaded a visible table again.
inline constexpr float RESTORED_GAMMA_THRESHOLD = 0.01f;

// Switches privacy mode on or off; true on success. Switching on again, or off again, changes
// nothing and succeeds.
bool MacSetPrivacyMode(bool on);

// Whether privacy mode is on now (a deferred shutdown may have switched it off on its own).
bool MacPrivacyModeIsActive();

// Loads an all-zero table into the display; saves nothing. Called with the state lock held.
bool ApplyBlackoutToDisplay(DisplayId display);

// The display's UUID in CoreFoundation's text form; empty on any failure.
std::string GetDisplayUUIDString(DisplayId display);

// The tap's callback: passes injected events and events of sources other than the hardware,
// drops local hardware input, and enables the tap again when the system switched it off.
osapi::coregraphics::Event PrivacyEventTapCallback(osapi::coregraphics::EventTapProxy proxy,
                                                   osapi::coregraphics::EventType type,
                                                   const osapi::coregraphics::Event& event,
                                                   void* user_info);

// Registered while privacy mode is on: keeps added and changed displays black.
void DisplayReconfigurationCallback(DisplayId display,
                                    osapi::coregraphics::DisplayChangeFlags flags, void* user_info);

// What a test may read of the display state, copied under its lock.
struct PrivacyStateView {
    bool privacy_active = false;
    bool shutdown_pending = false;
    bool monitor_running = false;
    bool has_event_tap = false;
    std::uint64_t monitor_start_ms = 0;
    std::map<std::string, std::vector<float>> saved_gamma_tables;
};
PrivacyStateView privacy_state_for_tests();

}  // namespace libkorvel::privacy_mode::macos
