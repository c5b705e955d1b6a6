#pragma once
// The injector of keyboard events, its process-wide instance, and the posting of an event with
// the mark of injected input.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "movra/src/macos/key_codes.h"
#include "movra/src/macos/layout_key_map.h"
#include "osapi/src/clock/clock.h"
#include "osapi/src/coregraphics/events.h"

namespace movra::macos::macos_impl {

struct InputSimulator {
    // Null when the system refused to make one; then no keyboard event can be built.
    osapi::coregraphics::EventSource event_source;
    // For counting clicks within the double-click interval, which nothing here does yet.
    std::optional<osapi::clock::Instant> last_click_time;
    // Per input-source ID; an entry, once made, is kept for the simulator's life.
    LayoutKeyMaps layout_key_maps;
    std::uint64_t click_count = 1;
    // Applied to posted events unless `ignore_flags`.
    osapi::coregraphics::EventFlags flags = 0;
    std::uint32_t double_click_interval_ms = 500;
    bool ignore_flags = false;
};

InputSimulator new_input_simulator();

// The process-wide simulator, made on first use. Use it only under its mutex.
struct SharedInputSimulator {
    std::mutex mutex;
    InputSimulator simulator;
};
std::shared_ptr<SharedInputSimulator> shared_input_simulator();

// Sets the event's flags by the rules of injected input, marks it with INJECTED_EVENT_MARKER and
// posts it where hardware events enter; the event is the function's and released after posting.
// F11 (103) keeps its own flags when `flags` is 0: an empty mask would clear the modifiers that
// its key-up needs.
void post_marked_event(osapi::coregraphics::EventFlags flags, bool ignore_flags,
                       osapi::coregraphics::Event event, MacKeyCode key_code);

// The virtual key code of a key: named keys by the fixed table, `Layout` through the current
// keyboard layout (see `char_to_mac_code`), `Raw` as it is. kNoKeyCode for none.
MacKeyCode key_to_mac_code(InputSimulator& simulator, const KeyboardKey& key);

// Posts the key's key-up through the process-wide simulator (under its mutex), whatever its code
// (kNoKeyCode included: the event is built for it all the same); nothing without an event source.
void release_key(const KeyboardKey& key);

}  // namespace movra::macos::macos_impl
