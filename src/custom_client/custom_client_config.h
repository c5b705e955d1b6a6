#pragma once
// The signed custom client configuration: "custom.txt" in "../Resources" beside the executable's
// folder, the base64 text of an Ed25519-signed JSON object that renames the application and fills
// the default, override, fixed and preset option layers. It is read once, first thing in the
// process, before the logger exists; a file that fails any check changes nothing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qel_common/src/config/config_types.h"

namespace libkorvel::common {

// Finds, reads and applies the file beside the running executable. Never fails.
void load_custom_client_config();
// The same for an executable at `executable`.
void load_custom_client_config_for(const std::filesystem::path& executable);

// Decodes, verifies against the built-in public key and applies one configuration text (already
// trimmed of surrounding white space).
void apply_custom_client_config(std::string_view text);
// The same with another public key (standard base64 of 32 bytes).
void apply_custom_client_config(std::string_view text, std::string_view public_key_base64);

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

// One member of the configuration document: some other JSON value, a string, or an object.
using CustomConfigValue = std::variant<std::monostate, std::string, SettingsSection>;
using CustomConfigDocument = std::map<std::string, CustomConfigValue>;

// The signed message as a JSON object; none when it is not one, or when anything but JSON white
// space follows it.
std::optional<CustomConfigDocument> parse_custom_config_document(std::string_view message);

// Applies a verified document: the application name, the two settings sections, and every other
// string member as a preset value.
void apply_custom_config_document(CustomConfigDocument document);

// The four layers one section lands in: display, local, settings and fixed.
struct SectionLayers {
    qel_common::config::OptionMap& display;
    qel_common::config::OptionMap& local;
    qel_common::config::OptionMap& settings;
    qel_common::config::OptionMap& fixed;
};

// Sorts the string members of one section into the layers by the key tables.
void sort_settings_section(const SettingsSection& section, const SettingKeyAliases& aliases,
                           const SectionLayers& layers);

// Takes the write locks of the chosen kind's layers (display, local, settings, then fixed) and
// sorts `section` into them when it is an object; the override layers when `override_layers`.
void apply_settings_section(const CustomConfigValue& section, const SettingKeyAliases& aliases,
                            bool override_layers);

}  // namespace libkorvel::common
