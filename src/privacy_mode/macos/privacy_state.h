#pragma once
// The display state of privacy mode, shared by the switch, the event tap and the display-change
// handling. One non-recursive mutex guards all of it, except that the tap's callback reads
// `event_tap` without it: the callback runs on the main thread, which is also the only writer.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "osapi/src/corefoundation/corefoundation.h"
#include "src/privacy_mode/macos/privacy_mode_macos.h"

namespace libkorvel::privacy_mode::macos {

struct PrivacyState {
    bool privacy_active = false;
    bool shutdown_pending = false;
    bool monitor_running = false;
    osapi::corefoundation::MachPort event_tap;
    osapi::corefoundation::RunLoopSource event_tap_source;
    std::uint64_t monitor_start_ms = 0;
    // The blackout monitor's chain of ticks: each tick carries the number of the chain it belongs
    // to, and a tick of an ended chain (one still queued at switch-off) does nothing, so one chain
    // runs at a time.
    std::uint64_t monitor_chain = 0;
    // Red, green and blue back to back under the display's UUID text.
    std::map<std::string, std::vector<float>> saved_gamma_tables;
};

extern std::mutex privacy_state_mutex;
extern PrivacyState privacy_state;

// All below run with privacy_state_mutex held.

bool CreateEventTap();
void RemoveEventTap();
// Writes every saved table back to the online display with its UUID and forgets them; false when
// a write failed. While the display list cannot be read nothing can be matched: every table is
// kept for a later restore and the answer is false.
bool RestoreSavedGamma();
// Writes back, removes the tap and the callback and restores ColorSync: the switch-off shared by
// the off path and the deferred shutdown. Answers the restore's result.
bool SwitchOffDisplaysAndInput();
void RequestPrivacyModeShutdown(const char* reason);
void StartBlackoutMonitor(const char* reason);

// The online displays in the platform's order; none when the list cannot be read (an empty list
// is an answer: no display is online).
std::optional<std::vector<DisplayId>> OnlineDisplays();

// The display's table read with room for `capacity` samples per channel: red, green and blue
// back to back, as many samples each as the platform reported; none when the read failed.
std::optional<std::vector<float>> ReadGammaTable(DisplayId display, std::uint32_t capacity);

// The table read so, saved under the UUID; false when the read failed.
bool SaveGammaTable(DisplayId display, std::uint32_t capacity, const std::string& uuid);

}  // namespace libkorvel::privacy_mode::macos
