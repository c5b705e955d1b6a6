#include "movra/src/macos/key_codes.h"

#include <array>

namespace movra::macos::macos_impl {

MacKeyCode named_key_to_mac_code(Key key) {
    switch (key) {
        case Key::Alt:
        case Key::Option:
            return 58;  // left Option
        case Key::Backspace:
            return 51;
        case Key::CapsLock:
            return 57;
        case Key::Command:
        case Key::Meta:
        case Key::Super:
        case Key::Windows:
            return 55;  // left Command
        case Key::Control:
            return 59;
        case Key::Delete:
            return 117;  // forward delete
        case Key::DownArrow:
            return 125;
        case Key::End:
            return 119;
        case Key::Escape:
            return 53;
        case Key::F1:
            return 122;
        case Key::F2:
            return 120;
        case Key::F3:
            return 99;
        case Key::F4:
            return 118;
        case Key::F5:
            return 96;
        case Key::F6:
            return 97;
        case Key::F7:
            return 98;
        case Key::F8:
            return 100;
        case Key::F9:
            return 101;
        case Key::F10:
            return 109;
        case Key::F11:
            return 103;
        case Key::F12:
            return 111;
        case Key::Home:
            return 115;
        case Key::LeftArrow:
            return 123;
        case Key::PageDown:
            return 121;
        case Key::PageUp:
            return 116;
        case Key::Return:
            return 36;
        case Key::RightArrow:
            return 124;
        case Key::Shift:
            return 56;
        case Key::Space:
            return 49;
        case Key::Tab:
            return 48;
        case Key::UpArrow:
            return 126;
        case Key::Numpad0:
            return 82;
        case Key::Numpad1:
            return 83;
        case Key::Numpad2:
            return 84;
        case Key::Numpad3:
            return 85;
        case Key::Numpad4:
            return 86;
        case Key::Numpad5:
            return 87;
        case Key::Numpad6:
            return 88;
        case Key::Numpad7:
            return 89;
        case Key::Numpad8:
            return 91;
        case Key::Numpad9:
            return 92;
        case Key::Clear:
        case Key::NumLock:
            return 71;  // the keypad's Clear key
        case Key::Snapshot:
            return 105;  // F13
        case Key::Help:
            return 114;
        case Key::VolumeUp:
            return 72;
        case Key::VolumeDown:
            return 73;
        case Key::Mute:
            return 74;
        case Key::RWin:
            return 54;  // right Command
        case Key::Multiply:
            return 67;
        case Key::Add:
            return 69;
        case Key::Subtract:
            return 78;
        case Key::Decimal:
            return 65;
        case Key::Divide:
            return 75;
        case Key::Equals:
            return 81;
        case Key::NumpadEnter:
            return 76;
        case Key::RightShift:
            return 60;
        case Key::RightControl:
            return 62;
        case Key::RightAlt:
            return 61;
        // No key of the Mac keyboard, and Insert, whose place the Help key takes.
        case Key::Cancel:
        case Key::Pause:
        case Key::Kana:
        case Key::Hangul:
        case Key::Junja:
        case Key::Final:
        case Key::Hanja:
        case Key::Kanji:
        case Key::Convert:
        case Key::Select:
        case Key::Print:
        case Key::Execute:
        case Key::Insert:
        case Key::Sleep:
        case Key::Separator:
        case Key::Scroll:
        case Key::Apps:
        case Key::Layout:
        case Key::Raw:
            return kNoKeyCode;
    }
    return kNoKeyCode;
}

namespace {

constexpr char32_t kFirstAnsi = 39;
constexpr char32_t kLastAnsi = 122;

constexpr auto kAnsiCodes = [] {
    std::array<MacKeyCode, kLastAnsi - kFirstAnsi + 1> codes{};
    codes.fill(kNoKeyCode);
    constexpr std::pair<char, MacKeyCode> rows[] = {
        {'\'', 39}, {',', 43}, {'-', 27},  {'.', 47}, {'/', 44}, {'0', 29}, {'1', 18}, {'2', 19},
        {'3', 20},  {'4', 21}, {'5', 23},  {'6', 22}, {'7', 26}, {'8', 28}, {'9', 25}, {';', 41},
        {'=', 24},  {'[', 33}, {'\\', 42}, {']', 30}, {'`', 50}, {'a', 0},  {'b', 11}, {'c', 8},
        {'d', 2},   {'e', 14}, {'f', 3},   {'g', 5},  {'h', 4},  {'i', 34}, {'j', 38}, {'k', 40},
        {'l', 37},  {'m', 46}, {'n', 45},  {'o', 31}, {'p', 35}, {'q', 12}, {'r', 15}, {'s', 1},
        {'t', 17},  {'u', 32}, {'v', 9},   {'w', 13}, {'x', 7},  {'y', 16}, {'z', 6},
    };
    for (const auto& [character, code] : rows)
        codes[static_cast<char32_t>(character) - kFirstAnsi] = code;
    return codes;
}();

// Numbers 1 to 75; row 0 is unused.
constexpr std::array<Key, 76> kNumberedKeys = {
    Key::Raw,  // no row
    Key::Alt,       Key::Backspace,   Key::CapsLock,   Key::Control,      Key::Delete,
    Key::DownArrow, Key::End,         Key::Escape,     Key::F1,           Key::F10,
    Key::F11,       Key::F12,         Key::F2,         Key::F3,           Key::F4,
    Key::F5,        Key::F6,          Key::F7,         Key::F8,           Key::F9,
    Key::Home,      Key::LeftArrow,   Key::Meta,       Key::Option,       Key::PageDown,
    Key::PageUp,    Key::Return,      Key::RightArrow, Key::Shift,        Key::Space,
    Key::Tab,       Key::UpArrow,     Key::Numpad0,    Key::Numpad1,      Key::Numpad2,
    Key::Numpad3,   Key::Numpad4,     Key::Numpad5,    Key::Numpad6,      Key::Numpad7,
    Key::Numpad8,   Key::Numpad9,     Key::Cancel,     Key::Clear,        Key::Alt,
    Key::Pause,     Key::Kana,        Key::Hangul,     Key::Junja,        Key::Final,
    Key::Hanja,     Key::Kanji,       Key::Convert,    Key::Select,       Key::Print,
    Key::Execute,   Key::Snapshot,    Key::Insert,     Key::Help,         Key::Sleep,
    Key::Separator, Key::Scroll,      Key::NumLock,    Key::RWin,         Key::Apps,
    Key::Multiply,  Key::Add,         Key::Subtract,   Key::Decimal,      Key::Divide,
    Key::Equals,    Key::NumpadEnter, Key::RightShift, Key::RightControl, Key::RightAlt,
};

// The platform path's positional keys in index order; kNoKeyCode where an index has none.
constexpr MacKeyCode N = kNoKeyCode;
constexpr std::array<MacKeyCode, 147> kPlatformKeyCodes = {
    // 0-21: Option, right Option, Backspace, Caps Lock, Control, right Control, forward delete,
    // down arrow, End, Escape, F1, F10, F11, F12, F2 to F9
    58,
    61,
    51,
    57,
    59,
    62,
    117,
    125,
    119,
    53,
    122,
    109,
    103,
    111,
    120,
    99,
    118,
    96,
    97,
    98,
    100,
    101,
    // 22-25
    N,
    N,
    N,
    N,
    // 26-46: Home, left arrow, Page Down, Page Up, Return, right arrow, Shift, right Shift, Space,
    // Tab, Command, right Command, up arrow, F13, F14, F15, keypad Clear, grave accent, 1, 2, 3
    115,
    123,
    121,
    116,
    36,
    124,
    56,
    60,
    49,
    48,
    55,
    54,
    126,
    105,
    107,
    113,
    71,
    50,
    18,
    19,
    20,
    // 47-49
    N,
    N,
    N,
    // 50-90: 4 to 9, 0, minus, equals, Q to P, brackets, backslash, semicolon, quote, comma,
    // period, A to L, Z, X, C, the ISO section key, the two JIS keys beside right Shift and
    // Backspace
    21,
    23,
    22,
    26,
    28,
    25,
    29,
    27,
    24,
    12,
    13,
    14,
    15,
    17,
    16,
    32,
    34,
    31,
    35,
    33,
    30,
    42,
    41,
    39,
    43,
    47,
    0,
    1,
    2,
    3,
    5,
    4,
    38,
    40,
    37,
    6,
    7,
    8,
    10,
    94,
    93,
    // 91
    N,
    // 92-125: V, B, N, M, slash, keypad Enter, minus, plus, times, divide, Help, keypad 0 to 9,
    // keypad decimal, equals and comma, F16 to F20, volume up and down, mute, the two JIS
    // input-mode keys
    9,
    11,
    45,
    46,
    44,
    76,
    78,
    69,
    67,
    75,
    114,
    82,
    83,
    84,
    85,
    86,
    87,
    88,
    89,
    91,
    92,
    65,
    81,
    95,
    106,
    64,
    79,
    80,
    90,
    72,
    73,
    74,
    104,
    102,
    // 126-128
    N,
    N,
    N,
    // 129-130: Function, the context-menu key
    63,
    110,
    // 131-146
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
};

// A short initialiser list would pad the table with code 0 (the "A" key) unnoticed.
constexpr bool platform_table_complete() {
    std::size_t mapped = 0;
    for (MacKeyCode code : kPlatformKeyCodes)
        mapped += code != kNoKeyCode;
    return mapped == 120 && kPlatformKeyCodes[130] == 110 && kPlatformKeyCodes[146] == N;
}
static_assert(platform_table_complete());
static_assert(kNumberedKeys[75] == Key::RightAlt);

}  // namespace

MacKeyCode fixed_ansi_key_code(char32_t character) {
    if (character < kFirstAnsi || character > kLastAnsi)
        return kNoKeyCode;
    return kAnsiCodes[character - kFirstAnsi];
}

std::optional<KeyboardKey> numbered_key(std::uint32_t number) {
    if (number == 0 || number >= kNumberedKeys.size())
        return std::nullopt;
    return KeyboardKey::named(kNumberedKeys[number]);
}

std::optional<MacKeyCode> platform_key_to_mac_code(const PlatformKey& key) {
    if (key.index == PlatformKey::kOwnCodeIndex)
        return static_cast<MacKeyCode>(key.own_code & 0xFFFF);
    if (key.index >= kPlatformKeyCodes.size() || kPlatformKeyCodes[key.index] == kNoKeyCode)
        return std::nullopt;
    return kPlatformKeyCodes[key.index];
}

}  // namespace movra::macos::macos_impl
