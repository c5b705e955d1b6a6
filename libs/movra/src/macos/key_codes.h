#pragma once
// The fixed key-code tables of the input simulation: the macOS virtual key code of each named
// key, the ANSI key code of the characters from "'" to "z", the numbering of keys that held-key
// records use, and the key table of the platform-event path.

#include <cstdint>
#include <optional>

#include "movra/src/keyboard_key.h"

namespace movra::macos::macos_impl {

// A macOS virtual key code; kNoKeyCode means none.
using MacKeyCode = std::uint16_t;
inline constexpr MacKeyCode kNoKeyCode = 0xFFFF;

// The code of a named key, kNoKeyCode for those without one. `Layout` and `Raw` carry their
// code in the key itself and give kNoKeyCode here.
MacKeyCode named_key_to_mac_code(Key key);

// The key that types the character on an ANSI keyboard without modifiers; kNoKeyCode outside
// "'" (39) to "z" (122) and for the characters in that range no unmodified key types.
MacKeyCode fixed_ansi_key_code(char32_t character);

// The key of a held-key number (1 to 75; 1 and 45 are both Alt); none for any other number.
std::optional<KeyboardKey> numbered_key(std::uint32_t number);

// A key of the platform-event path: a variant index 0 to 146. Index 145 carries a code of its
// own; index 146 a platform kind and a code in that platform's numbering.
struct PlatformKey {
    static constexpr std::uint16_t kOwnCodeIndex = 145;
    static constexpr std::uint16_t kRawIndex = 146;
    // The platform kind of a macOS virtual key code.
    static constexpr std::uint16_t kMacKind = 4;

    std::uint16_t index = 0;
    std::uint32_t own_code = 0;  // index 145
    std::uint16_t raw_kind = 0;  // index 146
    std::uint16_t raw_code = 0;  // index 146

    static constexpr PlatformKey positional(std::uint16_t i) { return {i, 0, 0, 0}; }
    static constexpr PlatformKey with_code(std::uint32_t code) {
        return {kOwnCodeIndex, code, 0, 0};
    }
    static constexpr PlatformKey raw(std::uint16_t kind, std::uint16_t code) {
        return {kRawIndex, 0, kind, code};
    }
};

// The code of a platform key; none for the indices without one and for index 146, which the
// caller resolves from its kind.
std::optional<MacKeyCode> platform_key_to_mac_code(const PlatformKey& key);

}  // namespace movra::macos::macos_impl
