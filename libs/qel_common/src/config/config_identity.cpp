#include "qel_common/src/config/config_identity.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "qel_common/src/config/config.h"
#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/config/random_text.h"
#include "qel_common/src/config/trusted_devices.h"
#include "qel_common/src/log.h"

namespace qel_common::config {

constexpr std::string_view LOG_TARGET = "qel_common::config";

namespace {

// The match is exact: a missing key, "y" or "yes" all count as not fixed.
bool fixed_to_yes(const std::string& key) {
    return layer_value(fixed_settings_map(), key) == "Y";
}

// Sets one text field when it differs; gives whether it changed.
bool set_text(std::string& field, std::string value) {
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

// An empty text counts as all digits, since std::all_of is true for an empty range; device_id
// returns before this test when the ID is empty.
bool all_ascii_digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string device_id() {
    std::string id = with_config([](const Config& c) { return c.id; });
    if (id.empty()) {
        std::optional<std::string> generated = generate_device_id();
        // Nothing is stored when generation fails, so the next call tries again.
        if (!generated)
            return {};
        id = std::move(*generated);
        store_device_id(id);
        if (id.empty())
            return id;
    }
    // A freshly generated ID goes through the same checks as a stored one. "123456789" becomes
    // "QZ123456789" and is stored again in that form, while an unprefixed ID with some other
    // character, such as "12-34", is returned as it is.
    if (id.starts_with(DEVICE_ID_PREFIX))
        return id;
    if (all_ascii_digits(id)) {
        std::string prefixed = std::string(DEVICE_ID_PREFIX) + id;
        store_device_id(prefixed);
        return prefixed;
    }
    return id;
}

void store_device_id(std::string id) {
    modify_config([&](Config& c) { return set_text(c.id, std::move(id)); });
}

std::string salt() {
    std::string current = with_config([](const Config& c) { return c.salt; });
    if (!current.empty())
        return current;
    std::string fresh = random_text(6, PASSWORD_CHARS);
    store_salt(fresh);
    return fresh;
}

void store_salt(std::string salt) {
    modify_config([&](Config& c) { return set_text(c.salt, std::move(salt)); });
}

bool key_confirmed() {
    return with_config([](const Config& c) { return c.key_confirmed; });
}

void store_key_confirmed(bool confirmed) {
    modify_config([&](Config& c) {
        if (c.key_confirmed == confirmed)
            return false;
        c.key_confirmed = confirmed;
        // The per-key confirmations go in the same change, so one store covers both.
        if (!confirmed)
            c.keys_confirmed.clear();
        return true;
    });
}

bool permanent_password_locked() {
    return fixed_to_yes("disable-change-permanent-password");
}

std::string permanent_password() {
    std::string stored = with_config([](const Config& c) { return c.password; });
    if (!stored.empty())
        return stored;
    return layer_value(preset_values_map(), "password").value_or(std::string());
}

void store_permanent_password(std::string password) {
    if (permanent_password_locked())
        return;
    if (layer_value(preset_values_map(), "password") == password &&
        with_config([](const Config& c) { return c.password.empty(); })) {
        // While nothing is stored the preset already serves as the permanent password.
        return;
    }
    auto& shared = shared_config();
    std::unique_lock lock(shared.mutex);
    if (!set_text(shared.record.password, std::move(password)))
        return;
    ++shared.changes;
    // Both records live in one folder: one sync of it, after both renames, makes both last.
    FolderSyncBatch batch;
    store_config(shared.record);
    // Devices trusted under the old password must authenticate again; the record lock is held
    // across, in the order SHARED_CONFIG, SHARED_CONFIG2, trusted-device cache.
    store_trusted_devices({});
}

bool unlock_pin_locked() {
    return fixed_to_yes("disable-unlock-pin");
}

std::string unlock_pin() {
    // The stored PIN stays in the record; only this getter hides it, and config2_snapshot still
    // carries it.
    if (unlock_pin_locked())
        return {};
    return with_config2([](const Config2& c) { return c.unlock_pin; });
}

void store_unlock_pin(std::string pin) {
    if (unlock_pin_locked())
        return;
    modify_config2([&](Config2& c) { return set_text(c.unlock_pin, std::move(pin)); });
}

Config config_snapshot() {
    return with_config([](const Config& c) { return c; });
}

Config2 config2_snapshot() {
    return with_config2([](const Config2& c) { return c; });
}

RecordsSnapshot records_snapshot() {
    // One record after the other, never both locks at once.
    auto [config, config_changes] = snapshot_with_changes(shared_config());
    // A change may land between the two copies, so the records need not show the same moment; each
    // count belongs to its own record.
    auto [config2, config2_changes] = snapshot_with_changes(shared_config2());
    return {std::move(config), std::move(config2), config_changes, config2_changes};
}

std::pair<uint64_t, uint64_t> record_change_counts() {
    return {change_count(shared_config()), change_count(shared_config2())};
}

bool replace_config(Config record) {
    KeyPair new_pair;
    const bool changed = modify_config([&](Config& c) {
        if (c == record)
            return false;
        c = std::move(record);
        // Copied inside the callback because the cache is dealt with only after modify_config has
        // returned.
        new_pair = c.key_pair;
        return true;
    });
    if (!changed)
        return false;
    if (invalidate_key_pair_cache(new_pair))
        QLOG_INFO("key pair cache invalidated");
    // Wipes the local copy of the secret half; unlike a plain fill of a buffer about to die,
    // sodium_memzero is not optimised away.
    sodium_memzero(new_pair.first.data(), new_pair.first.size());
    return true;
}

bool replace_config2(Config2 record) {
    return modify_config2([&](Config2& c) {
        if (c == record)
            return false;
        c = std::move(record);
        return true;
    });
}

}  // namespace qel_common::config
