#pragma once
// The setting keys that decide into which option layer an entry of the custom client
// configuration's "default-settings" or "override-settings" goes. Only the display table holds
// keys with "_"; "touch-mode" is both a display and a local key, and the display table wins.

#include <array>
#include <string_view>

namespace libkorvel::common {

extern const std::array<std::string_view, 29> DISPLAY_SETTING_KEYS;
extern const std::array<std::string_view, 39> LOCAL_SETTING_KEYS;
extern const std::array<std::string_view, 53> SERVICE_SETTING_KEYS;
extern const std::array<std::string_view, 27> FIXED_SETTING_KEYS;

}  // namespace libkorvel::common
