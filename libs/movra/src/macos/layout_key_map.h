#pragma once
// Characters to key codes through the user's current keyboard layout: a map per input source,
// made once from the layout's Unicode key data, with the fixed ANSI table as fallback.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "movra/src/macos/key_codes.h"

namespace movra::macos::macos_impl {

struct InputSimulator;

// Character (a Unicode scalar value) to the key code that types it without modifiers.
using LayoutKeyMap = std::unordered_map<char32_t, MacKeyCode>;

// Layout maps by input-source ID, looked up by a view of the ID without copying it.
struct InputSourceIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};
using LayoutKeyMaps =
    std::unordered_map<std::string, LayoutKeyMap, InputSourceIdHash, std::equal_to<>>;

// Translates every key code 0 to 127 through the layout data; `id` names it in the log. Where
// two codes type one character, the highest wins.
LayoutKeyMap build_layout_key_map(std::string_view id, const std::uint8_t* layout_data);

// The key code that types the character on the current layout; the fixed ANSI table when no
// layout can be read or the layout has no such key; kNoKeyCode when neither knows it. Digits,
// "-", ".", "/" and "=" always come from the fixed table. May add a map to the simulator.
MacKeyCode char_to_mac_code(InputSimulator& simulator, char32_t character);

}  // namespace movra::macos::macos_impl
