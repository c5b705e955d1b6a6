#include "src/custom_client/custom_client_config.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "osapi/src/process/executable_path.h"
#include "qel_common/src/base64.h"
#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/config_paths.h"
#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/json/reader.h"
#include "qel_common/src/log.h"
#include "qel_common/src/utf8.h"
#include "src/custom_client/setting_key_tables.h"

namespace libkorvel::common {

constexpr std::string_view LOG_TARGET = "libkorvel::common";

namespace config = qel_common::config;

void load_custom_client_config() {
    const std::optional<std::filesystem::path> executable =
        osapi::process::current_executable_path();
    if (!executable)
        return;
    load_custom_client_config_for(*executable);
}

void load_custom_client_config_for(const std::filesystem::path& executable) {
    if (!executable.has_parent_path())
        return;
    const std::filesystem::path file = executable.parent_path() / "../Resources" / "custom.txt";
    std::error_code ec;
    // No file is the normal case: nothing to say.
    if (!std::filesystem::is_regular_file(file, ec))
        return;
    const auto text = config::read_config_text(file);
    const auto* content = std::get_if<std::string>(&text);
    if (content == nullptr) {
        QLOG_ERROR("Failed to read custom client config");
        return;
    }
    apply_custom_client_config(qel_common::trim_unicode_whitespace(*content));
}

void apply_custom_client_config(std::string_view text) {
    apply_custom_client_config(text, KORVEL_CUSTOM_CONFIG_PUBLIC_KEY);
}

void apply_custom_client_config(std::string_view text, std::string_view public_key_base64) {
    const std::optional<std::vector<uint8_t>> signed_message = decode_custom_config_base64(text);
    if (!signed_message) {
        QLOG_ERROR("Failed to decode custom client config");
        return;
    }
    const std::optional<std::vector<uint8_t>> public_key =
        decode_custom_config_base64(public_key_base64);
    if (!public_key || public_key->size() != 32) {
        QLOG_ERROR("Failed to parse public key of custom client");
        return;
    }
    const std::optional<std::string> message = open_signed_message(*signed_message, *public_key);
    if (!message) {
        QLOG_ERROR("Failed to dec custom client config");
        return;
    }
    std::optional<CustomConfigDocument> document = parse_custom_config_document(*message);
    if (!document) {
        QLOG_ERROR("Failed to parse custom client config");
        return;
    }
    apply_custom_config_document(std::move(*document));
}

namespace {

// One settings object: string members kept, others recorded as not strings; a repeated name
// keeps its last value.
bool read_settings_section(qel_common::json::JsonReader& reader, SettingsSection& section) {
    qel_common::json::JsonReader::ObjectCursor cursor;
    if (!reader.begin_object(cursor))
        return false;
    std::string_view key;
    for (;;) {
        const int next = reader.next_key(cursor, key);
        if (next < 0)
            return false;
        if (next == 0)
            return true;
        std::string name(key);
        if (reader.peek() == qel_common::json::ValueKind::String) {
            std::string value;
            if (!reader.read_string(value))
                return false;
            section.insert_or_assign(std::move(name), std::move(value));
        } else {
            if (!reader.skip())
                return false;
            section.insert_or_assign(std::move(name), std::nullopt);
        }
    }
}

}  // namespace

std::optional<CustomConfigDocument> parse_custom_config_document(std::string_view message) {
    if (!qel_common::is_valid_utf8(message))
        return std::nullopt;
    qel_common::json::JsonReader reader(message);
    qel_common::json::JsonReader::ObjectCursor cursor;
    if (!reader.begin_object(cursor))
        return std::nullopt;
    CustomConfigDocument document;
    std::string_view key;
    for (;;) {
        const int next = reader.next_key(cursor, key);
        if (next < 0)
            return std::nullopt;
        if (next == 0)
            break;
        std::string name(key);
        CustomConfigValue value;
        switch (reader.peek()) {
            case qel_common::json::ValueKind::String: {
                std::string text;
                if (!reader.read_string(text))
                    return std::nullopt;
                value = std::move(text);
                break;
            }
            case qel_common::json::ValueKind::Object: {
                SettingsSection section;
                if (!read_settings_section(reader, section))
                    return std::nullopt;
                value = std::move(section);
                break;
            }
            default:
                if (!reader.skip())
                    return std::nullopt;
        }
        document.insert_or_assign(std::move(name), std::move(value));
    }
    if (!reader.at_end())
        return std::nullopt;
    return document;
}

namespace {

// The application name becomes one component of every path the service forms (/tmp/<name>, the
// configuration and log folders, the bundle to relaunch), and a root service makes its socket
// folder 01777 and its own: a name that climbs ("..") or holds a separator would reach folders
// outside those places, so it is ignored like a name that is not a text.
bool is_one_path_component(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

void apply_custom_config_document(CustomConfigDocument document) {
    if (auto app_name = document.extract("app-name")) {
        auto* name = std::get_if<std::string>(&app_name.mapped());
        if (name && is_one_path_component(*name)) {
            config::SharedName& shared = config::app_name_lock();
            std::unique_lock lock(shared.mutex);
            shared.value = std::move(*name);
        }
    }
    const SettingKeyAliases aliases = build_setting_key_aliases();
    if (auto section = document.extract("default-settings")) {
        apply_settings_section(section.mapped(), aliases, false);
    }
    if (auto section = document.extract("override-settings")) {
        apply_settings_section(section.mapped(), aliases, true);
    }
    config::OptionLayer& presets = config::preset_values_map();
    std::unique_lock lock(presets.mutex);
    for (auto& [name, value] : document) {
        if (auto* text = std::get_if<std::string>(&value)) {
            config::insert_string_entry(presets.map, name, std::move(*text));
        }
    }
}

void apply_settings_section(const CustomConfigValue& section, const SettingKeyAliases& aliases,
                            bool override_layers) {
    config::OptionLayer& display =
        override_layers ? config::override_display_map() : config::default_display_map();
    config::OptionLayer& local =
        override_layers ? config::override_local_map() : config::default_local_map();
    config::OptionLayer& settings =
        override_layers ? config::override_settings_map() : config::default_settings_map();
    config::OptionLayer& fixed = config::fixed_settings_map();
    std::unique_lock display_lock(display.mutex);
    std::unique_lock local_lock(local.mutex);
    std::unique_lock settings_lock(settings.mutex);
    std::unique_lock fixed_lock(fixed.mutex);
    const auto* members = std::get_if<SettingsSection>(&section);
    if (members == nullptr || members->empty())
        return;
    sort_settings_section(*members, aliases,
                          SectionLayers{display.map, local.map, settings.map, fixed.map});
}

std::optional<std::vector<uint8_t>> decode_custom_config_base64(std::string_view text) {
    // The same strict rule as the stored secrets.
    return qel_common::decode_base64_standard(text);
}

std::optional<std::string> open_signed_message(const std::vector<uint8_t>& signed_message,
                                               const std::vector<uint8_t>& public_key) {
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES ||
        signed_message.size() < crypto_sign_BYTES || sodium_init() < 0) {
        return std::nullopt;
    }
    std::string message(signed_message.size() - crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    if (crypto_sign_open(reinterpret_cast<uint8_t*>(message.data()), &len, signed_message.data(),
                         signed_message.size(), public_key.data()) != 0) {
        return std::nullopt;
    }
    message.resize(len);
    return message;
}

void insert_key_alias(KeyAliasMap& aliases, std::string alias, std::string_view table_key) {
    aliases.insert_or_assign(std::move(alias), table_key);
}

namespace {

std::string dashes_for_underscores(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::string underscores_for_dashes(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

template <size_t N>
void enter_aliases(KeyAliasMap& aliases, const std::array<std::string_view, N>& table) {
    for (std::string_view key : table)
        insert_key_alias(aliases, dashes_for_underscores(key), key);
}

}  // namespace

SettingKeyAliases build_setting_key_aliases() {
    SettingKeyAliases aliases;
    enter_aliases(aliases.display, DISPLAY_SETTING_KEYS);
    enter_aliases(aliases.local, LOCAL_SETTING_KEYS);
    enter_aliases(aliases.service, SERVICE_SETTING_KEYS);
    enter_aliases(aliases.fixed, FIXED_SETTING_KEYS);
    return aliases;
}

void sort_settings_section(const SettingsSection& section, const SettingKeyAliases& aliases,
                           const SectionLayers& layers) {
    const std::pair<const KeyAliasMap*, config::OptionMap*> tables[] = {
        {&aliases.display, &layers.display},
        {&aliases.local, &layers.local},
        {&aliases.service, &layers.settings},
        {&aliases.fixed, &layers.fixed},
    };
    for (const auto& [name, value] : section) {
        if (!value)
            continue;
        bool placed = false;
        for (const auto& [table, layer] : tables) {
            auto hit = table->find(name);
            if (hit != table->end()) {
                (*layer)[std::string(hit->second)] = *value;
                placed = true;
                break;
            }
        }
        if (placed)
            continue;
        // A name that no table knows goes everywhere, under both of its spellings.
        const std::string dashed = dashes_for_underscores(name);
        const std::string underscored = underscores_for_dashes(dashed);
        for (const auto& [table, layer] : tables) {
            (*layer)[underscored] = *value;
            (*layer)[dashed] = *value;
        }
    }
}

}  // namespace libkorvel::common
