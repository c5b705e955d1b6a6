// The fixed tables: every named key, the ANSI characters at and around their edges, the held-key
// numbers and the platform path's keys.

#include "movra/src/macos/key_codes.h"

#include <gtest/gtest.h>

#include <set>

#include "movra/src/macos/input_simulator.h"

namespace movra::macos::macos_impl {
namespace {

constexpr MacKeyCode None = kNoKeyCode;

struct KeyCase {
    Key key;
    MacKeyCode code;
};

TEST(KeyToMacCode, EveryNamedKeyAndRaw) {
    const KeyCase cases[] = {
        {Key::Alt, 58},         {Key::Backspace, 51},  {Key::CapsLock, 57},     {Key::Command, 55},
        {Key::Control, 59},     {Key::Delete, 117},    {Key::DownArrow, 125},   {Key::End, 119},
        {Key::Escape, 53},      {Key::F1, 122},        {Key::F10, 109},         {Key::F11, 103},
        {Key::F12, 111},        {Key::F2, 120},        {Key::F3, 99},           {Key::F4, 118},
        {Key::F5, 96},          {Key::F6, 97},         {Key::F7, 98},           {Key::F8, 100},
        {Key::F9, 101},         {Key::Home, 115},      {Key::LeftArrow, 123},   {Key::Meta, 55},
        {Key::Option, 58},      {Key::PageDown, 121},  {Key::PageUp, 116},      {Key::Return, 36},
        {Key::RightArrow, 124}, {Key::Shift, 56},      {Key::Space, 49},        {Key::Super, 55},
        {Key::Tab, 48},         {Key::UpArrow, 126},   {Key::Windows, 55},      {Key::Numpad0, 82},
        {Key::Numpad1, 83},     {Key::Numpad2, 84},    {Key::Numpad3, 85},      {Key::Numpad4, 86},
        {Key::Numpad5, 87},     {Key::Numpad6, 88},    {Key::Numpad7, 89},      {Key::Numpad8, 91},
        {Key::Numpad9, 92},     {Key::Cancel, None},   {Key::Clear, 71},        {Key::Pause, None},
        {Key::Kana, None},      {Key::Hangul, None},   {Key::Junja, None},      {Key::Final, None},
        {Key::Hanja, None},     {Key::Kanji, None},    {Key::Convert, None},    {Key::Select, None},
        {Key::Print, None},     {Key::Execute, None},  {Key::Snapshot, 105},    {Key::Insert, None},
        {Key::Help, 114},       {Key::Sleep, None},    {Key::Separator, None},  {Key::VolumeUp, 72},
        {Key::VolumeDown, 73},  {Key::Mute, 74},       {Key::Scroll, None},     {Key::NumLock, 71},
        {Key::RWin, 54},        {Key::Apps, None},     {Key::Multiply, 67},     {Key::Add, 69},
        {Key::Subtract, 78},    {Key::Decimal, 65},    {Key::Divide, 75},       {Key::Equals, 81},
        {Key::NumpadEnter, 76}, {Key::RightShift, 60}, {Key::RightControl, 62}, {Key::RightAlt, 61},
    };
    InputSimulator simulator;
    std::set<Key> seen;
    for (const KeyCase& c : cases) {
        EXPECT_EQ(key_to_mac_code(simulator, KeyboardKey::named(c.key)), c.code) << key_name(c.key);
        EXPECT_TRUE(seen.insert(c.key).second) << key_name(c.key) << " twice in the table";
    }
    EXPECT_EQ(seen.size(), kPlainKeyCount) << "the table misses a named key";

    EXPECT_EQ(key_to_mac_code(simulator, KeyboardKey::raw(300)), 300);
    EXPECT_EQ(key_to_mac_code(simulator, KeyboardKey::raw(0xFFFF)), 0xFFFF);
    EXPECT_TRUE(simulator.layout_key_maps.empty()) << "named and raw keys never read a layout";
}

TEST(FixedAnsiKeyCode, EdgesCaseAndUnlistedPunctuation) {
    const std::pair<char32_t, MacKeyCode> cases[] = {
        {U'\'', 39},  {U'z', 6},    {U'a', 0},    {U'5', 23},   {U'=', 24},   {U'`', 50},
        {U'\\', 42},  {U'&', None}, {U'{', None}, {U'A', None}, {U'Z', None}, {U'(', None},
        {U')', None}, {U'*', None}, {U'+', None}, {U':', None}, {U'<', None}, {U'>', None},
        {U'?', None}, {U'@', None}, {U'^', None}, {U'_', None}, {0, None},    {U'é', None},
    };
    for (const auto& [character, code] : cases)
        EXPECT_EQ(fixed_ansi_key_code(character), code) << static_cast<std::uint32_t>(character);
}

TEST(NumberedKey, RowsAndNumbersWithoutOne) {
    const std::pair<std::uint32_t, std::optional<Key>> cases[] = {
        {1, Key::Alt},
        {45, Key::Alt},
        {31, Key::Tab},
        {2, Key::Backspace},
        {10, Key::F10},
        {43, Key::Cancel},
        {75, Key::RightAlt},
        {0, std::nullopt},
        {76, std::nullopt},
        {9998, std::nullopt},
        {UINT32_MAX, std::nullopt},
    };
    for (const auto& [number, key] : cases) {
        const auto found = numbered_key(number);
        ASSERT_EQ(found.has_value(), key.has_value()) << number;
        if (key) {
            EXPECT_EQ(found->key, *key) << number;
        }
    }
}

TEST(PlatformKeyToMacCode, NamedPositionsOwnCodesAndGaps) {
    const std::pair<std::uint16_t, MacKeyCode> positional[] = {
        {0, 58},   {1, 61},   {4, 59},    {5, 62},    {36, 55},   {37, 54},
        {76, 0},   {88, 10},  {89, 94},   {90, 93},   {102, 114}, {121, 72},
        {122, 73}, {123, 74}, {124, 104}, {125, 102}, {129, 63},  {130, 110},
    };
    for (const auto& [index, code] : positional)
        EXPECT_EQ(platform_key_to_mac_code(PlatformKey::positional(index)), code) << index;
    for (std::uint16_t index : {22, 25, 47, 49, 91, 126, 128, 131, 144, 146, 147, 0xFFFF})
        EXPECT_FALSE(platform_key_to_mac_code(PlatformKey::positional(index))) << index;
    EXPECT_EQ(platform_key_to_mac_code(PlatformKey::with_code(0x12345)), 0x2345);
    EXPECT_FALSE(platform_key_to_mac_code(PlatformKey::raw(PlatformKey::kMacKind, 12)))
        << "the caller resolves raw keys from their kind";
}

}  // namespace
}  // namespace movra::macos::macos_impl
