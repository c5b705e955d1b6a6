#pragma once
// The mouse buttons of the input package, shared by the message set and the input simulation.

#include <array>
#include <cstdint>
#include <string_view>

namespace movra {

// In declaration order; the position is the variant index.
enum class MouseButton : std::uint8_t {
    Left,
    Middle,
    Right,
    Back,
    Forward,
    ScrollUp,
    ScrollDown,
    ScrollLeft,
    ScrollRight,
};

inline constexpr std::array<std::string_view, 9> kMouseButtonNames = {
    "Left",     "Middle",     "Right",      "Back",        "Forward",
    "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
};

inline constexpr std::string_view mouse_button_name(MouseButton button) {
    return kMouseButtonNames[static_cast<std::size_t>(button)];
}

}  // namespace movra
