#include "src/common/custom_client_config.h"

#include <sodium.h>

#include <algorithm>

#include "qel_common/src/log.h"
#include "qel_common/src/password_security.h"
#include "src/common/setting_key_tables.h"

namespace libkorvel::common {

constexpr std::string_view LOG_TARGET = "libkorvel::common";

std::optional<std::vector<uint8_t>> decode_custom_config_base64(std::string_view text) {
    // The same strict rule as the stored secrets.
    return qel_common::password_security::decode_base64_standard(text);
}

std::optional<std::string> open_signed_message(const std::vector<uint8_t>& signed_message,
                                               const std::vector<uint8_t>& public_key) {
    // The length test must come before the subtraction below, which is unsigned: a text shorter
    // than the 64-byte signature would wrap round to a huge size. sodium_init may be called
    // repeatedly; it returns 1 when the library is already set up, and only a negative result is a
    // failure.
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES ||
        signed_message.size() < crypto_sign_BYTES || sodium_init() < 0) {
        return std::nullopt;
    }
    // crypto_sign_open writes the message without its signature, so 100 signed bytes need room for
    // 36.
    std::string message(signed_message.size() - crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    if (crypto_sign_open(reinterpret_cast<uint8_t*>(message.data()), &len, signed_message.data(),
                         signed_message.size(), public_key.data()) != 0) {
        return std::nullopt;
    }
    message.resize(len);
    return message;
}

// The map owns the alias but only views the table key, so table_key must point to text that
// outlives the map. A second key with the same alias replaces the first.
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

// A table key "a_b" is entered as "a-b" and maps back to "a_b". Two keys that differ only in "_"
// and "-" would share one alias, and the later one in the table would win.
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
    // The order decides where a name found in several tables goes, since the search stops at the
    // first hit: display, then local, service and fixed. Service keys land in the settings layer.
    const std::pair<const KeyAliasMap*, std::map<std::string, std::string>*> tables[] = {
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
            // Lookup is by the dashed alias only. For a table key "a_b", the name "a-b" is stored
            // as "a_b" in that table's layer alone, while the name "a_b" finds no alias and is
            // handled as unknown below.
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
        // Made from the dashed form, so mixed names come out uniform: "a_b-c" is stored as "a-b-c"
        // and "a_b_c", never as written. A name with neither character gives the same entry twice,
        // which changes nothing.
        const std::string underscored = underscores_for_dashes(dashed);
        for (const auto& [table, layer] : tables) {
            (*layer)[underscored] = *value;
            (*layer)[dashed] = *value;
        }
    }
}

}  // namespace libkorvel::common
