#pragma once
// The keys of the input package: 80 named keys, a key given by the character it types (Layout)
// and a key given by its platform key code (Raw). Shared by the message set, which carries
// them, and the input simulation, which posts them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace movra {

// In declaration order; the position is the variant index. F10 to F12 follow F1, not F9.
enum class Key : std::uint8_t {
    Alt,
    Backspace,
    CapsLock,
    Command,
    Control,
    Delete,
    DownArrow,
    End,
    Escape,
    F1,
    F10,
    F11,
    F12,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    Home,
    LeftArrow,
    Meta,
    Option,
    PageDown,
    PageUp,
    Return,
    RightArrow,
    Shift,
    Space,
    Super,
    Tab,
    UpArrow,
    Windows,
    Numpad0,
    Numpad1,
    Numpad2,
    Numpad3,
    Numpad4,
    Numpad5,
    Numpad6,
    Numpad7,
    Numpad8,
    Numpad9,
    Cancel,
    Clear,
    Pause,
    Kana,
    Hangul,
    Junja,
    Final,
    Hanja,
    Kanji,
    Convert,
    Select,
    Print,
    Execute,
    Snapshot,
    Insert,
    Help,
    Sleep,
    Separator,
    VolumeUp,
    VolumeDown,
    Mute,
    Scroll,
    NumLock,
    RWin,
    Apps,
    Multiply,
    Add,
    Subtract,
    Decimal,
    Divide,
    Equals,
    NumpadEnter,
    RightShift,
    RightControl,
    RightAlt,
    Layout,  // carries one character
    Raw,     // carries a 16-bit key code
};

inline constexpr std::size_t kKeyCount = 82;
// Keys before this one carry nothing.
inline constexpr std::size_t kPlainKeyCount = 80;

inline constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "Alt",        "Backspace",    "CapsLock", "Command", "Control",  "Delete",  "DownArrow",
    "End",        "Escape",       "F1",       "F10",     "F11",      "F12",     "F2",
    "F3",         "F4",           "F5",       "F6",      "F7",       "F8",      "F9",
    "Home",       "LeftArrow",    "Meta",     "Option",  "PageDown", "PageUp",  "Return",
    "RightArrow", "Shift",        "Space",    "Super",   "Tab",      "UpArrow", "Windows",
    "Numpad0",    "Numpad1",      "Numpad2",  "Numpad3", "Numpad4",  "Numpad5", "Numpad6",
    "Numpad7",    "Numpad8",      "Numpad9",  "Cancel",  "Clear",    "Pause",   "Kana",
    "Hangul",     "Junja",        "Final",    "Hanja",   "Kanji",    "Convert", "Select",
    "Print",      "Execute",      "Snapshot", "Insert",  "Help",     "Sleep",   "Separator",
    "VolumeUp",   "VolumeDown",   "Mute",     "Scroll",  "NumLock",  "RWin",    "Apps",
    "Multiply",   "Add",          "Subtract", "Decimal", "Divide",   "Equals",  "NumpadEnter",
    "RightShift", "RightControl", "RightAlt", "Layout",  "Raw",
};

inline constexpr std::string_view key_name(Key key) {
    return kKeyNames[static_cast<std::size_t>(key)];
}

// One key. `character` is meaningful only for Key::Layout, `code` only for Key::Raw.
struct KeyboardKey {
    Key key = Key::Alt;
    char32_t character = 0;
    std::uint16_t code = 0;

    static constexpr KeyboardKey named(Key k) { return {k, 0, 0}; }
    static constexpr KeyboardKey layout(char32_t c) { return {Key::Layout, c, 0}; }
    static constexpr KeyboardKey raw(std::uint16_t c) { return {Key::Raw, 0, c}; }

    friend constexpr bool operator==(const KeyboardKey& a, const KeyboardKey& b) {
        if (a.key != b.key) {
            return false;
        }
        if (a.key == Key::Layout) {
            return a.character == b.character;
        }
        if (a.key == Key::Raw) {
            return a.code == b.code;
        }
        return true;
    }
};

// The debug form of a key: its name, with the content of Layout and Raw in parentheses
// (Layout('a'), Raw(42); a character that is no scalar value as \u{..}).
std::string key_debug_form(const KeyboardKey& key);

}  // namespace movra
