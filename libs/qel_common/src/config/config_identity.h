#pragma once
// The identity and secret fields of the two records (device ID, salt, permanent password,
// key confirmation, unlock PIN) and the snapshot and replacement of whole records. A setter
// writes the record's file only when the value really changes; secrets are plain in memory and
// encrypted by the store routines on the way to the file.

#include <string>

#include "qel_common/src/config/config_types.h"

namespace qel_common::config {

inline constexpr std::string_view DEVICE_ID_PREFIX = "QZ";

// The device ID, generated and stored when none is stored; an all-digit ID gets the prefix (and
// is stored so).
std::string device_id();
void store_device_id(std::string id);

// The salt, generated (six characters of PASSWORD_CHARS) and stored when none is stored.
std::string salt();
void store_salt(std::string salt);

bool key_confirmed();
// Setting false also empties the per-key confirmations.
void store_key_confirmed(bool confirmed);

// True when the fixed setting "disable-change-permanent-password" is "Y".
bool permanent_password_locked();
// The stored permanent password, or the preset "password" while none is stored.
std::string permanent_password();
// Every change of the permanent password clears the trusted devices.
void store_permanent_password(std::string password);

// True when the fixed setting "disable-unlock-pin" is "Y"; the PIN then reads as empty.
bool unlock_pin_locked();
std::string unlock_pin();
void store_unlock_pin(std::string pin);

// Deep copies, secrets in plain text and the trusted devices in their encrypted form.
Config config_snapshot();
Config2 config2_snapshot();

// Both records with the counts of their changes, and the counts alone: equal counts mean that
// what was derived from an earlier snapshot still holds.
struct RecordsSnapshot {
    Config config;
    Config2 config2;
    uint64_t config_changes = 0;
    uint64_t config2_changes = 0;
};
RecordsSnapshot records_snapshot();
std::pair<uint64_t, uint64_t> record_change_counts();
// Replace the held record when any field differs and store it; true when it changed.
bool replace_config(Config record);
bool replace_config2(Config2 record);

}  // namespace qel_common::config
