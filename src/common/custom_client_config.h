#pragma once
// The signed custom client configuration: "custom.txt" in "../Resources" beside the executable's
// folder, the base64 text of an Ed25519-signed JSON object that renames the application and fills
// the default, override, fixed and preset option layers. It is read once, first thing in the
// process, before the logger exists; a file that fails any check changes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace libkorvel::common {

// Strict standard base64 (RFC 4648 section 4): canonical padding, zero trailing bits, nothing
// else inside the text.
std::optional<std::vector<uint8_t>> decode_custom_config_base64(std::string_view text);

// The message of a combined signed message (signature first) when the signature verifies.
std::optional<std::string> open_signed_message(const std::vector<uint8_t>& signed_message,
                                               const std::vector<uint8_t>& public_key);

// From the alias of a setting key (its "_" replaced by "-") to the key as its table writes it.
using KeyAliasMap = std::unordered_map<std::string, std::string_view>;

void insert_key_alias(KeyAliasMap& aliases, std::string alias, std::string_view table_key);

struct SettingKeyAliases {
    KeyAliasMap display;
    KeyAliasMap local;
    KeyAliasMap service;
    KeyAliasMap fixed;
};

SettingKeyAliases build_setting_key_aliases();

// A settings section as read: members in ascending byte order of their names, a repeated name
// holding its last value; no value for a member that is not a JSON string.
using SettingsSection = std::map<std::string, std::optional<std::string>>;

// The four layers one section lands in: display, local, settings and fixed.
struct SectionLayers {
    std::map<std::string, std::string>& display;
    std::map<std::string, std::string>& local;
    std::map<std::string, std::string>& settings;
    std::map<std::string, std::string>& fixed;
};

// Sorts the string members of one section into the layers by the key tables.
void sort_settings_section(const SettingsSection& section, const SettingKeyAliases& aliases,
                           const SectionLayers& layers);

}  // namespace libkorvel::common
