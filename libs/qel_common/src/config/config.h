#pragma once
// The Config record: the device identity (ID and Ed25519 key pair), the permanent password and
// its salt, and the key-confirmation flags, kept in "<app>.toml" and held process-wide in
// SHARED_CONFIG (created on first use, which also recovers or generates the device ID).
//
// Use of the shared record from other modules:
//     std::string salt = with_config([](const Config& c) { return c.salt; });
//     modify_config([&](Config& c) {
//         if (c.salt == wanted) return false;  // nothing changed: nothing is written
//         c.salt = wanted;
//         return true;                          // changed: stored before the lock is released
//     });
// Lock order where several are needed: SHARED_CONFIG (write), then SHARED_CONFIG2 (write), then
// the trusted-device cache. A record lock is always taken before the key-pair cache, never while
// the cache is held. The callbacks must not call with_config/modify_config again.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/config_types.h"
#include "qel_common/src/config/key_pair.h"
#include "qel_common/src/config/shared_record.h"

namespace qel_common::config {

// The reader of the file's TOML text: lenient per field (a wrongly typed value gives that field's
// default); a syntax error or a repeated key fails the whole text.
Result<Config> read_config_toml_text(std::string_view toml_text);
ConfigFileResult<Config> read_config_toml(const std::filesystem::path& path);
// The record as it is in the file (nothing decrypted).
Config load_config();
// The TOML form written for a record whose secrets are already in stored form.
TomlTable config_toml(const Config& stored);
// Writes the record with `password` and `id` (as `enc_id`) in stored form; `id` never reaches
// the file. Failures are logged.
void store_config(const Config& config);
// The first-use initialiser of SHARED_CONFIG.
Config init_shared_config();

// A new device ID: the host name (spaces as "-") under the fixed setting
// "allow-hostname-as-id" = "Y", otherwise made from the first hardware address.
std::optional<std::string> generate_device_id();
std::optional<std::string> device_id_from_mac();
// "QZ" + the low 29 bits of bytes 2 to 5 of a hardware address, in decimal.
std::string device_id_from_hardware_address(const std::array<uint8_t, 6>& address);

// SHARED_CONFIG, created by init_shared_config on first use (concurrent first users wait).
SharedRecord<Config>& shared_config();

// Runs `read(const Config&)` under the read lock and returns its result.
template <typename F>
auto with_config(F&& read) {
    return read_record(shared_config(), std::forward<F>(read));
}

// Runs `change(Config&) -> bool` under the write lock; when it reports a change, stores the record
// before the lock is released. Gives what `change` reported.
template <typename F>
bool modify_config(F&& change) {
    return change_record(shared_config(), std::forward<F>(change), store_config);
}

// Waits until every thread that stores a newly generated key pair has finished (at most `limit`);
// false when some still run.
bool wait_for_key_pair_stores_for_tests(std::chrono::milliseconds limit);

}  // namespace qel_common::config
