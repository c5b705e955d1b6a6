#pragma once
// The Config2 record: the rendezvous server in use, NAT type, serial, unlock PIN, trusted devices
// (encrypted), proxy settings and the stored option layer, kept in "<app>2.toml" and held
// process-wide in SHARED_CONFIG2 (created on first use by load_config2).
//
// Use of the shared record from other modules:
//     int32_t serial = with_config2([](const Config2& c) { return c.serial; });
//     modify_config2([&](Config2& c) {
//         if (c.serial == wanted) return false;  // unchanged: nothing is written
//         c.serial = wanted;
//         return true;                            // changed: stored before the lock is released
//     });
// Lock order: SHARED_CONFIG before SHARED_CONFIG2 (see config.h); the option layers are read
// inside SHARED_CONFIG2, never the other way round. Callbacks must not re-enter these functions.

#include <filesystem>
#include <string_view>
#include <utility>

#include "qel_common/src/config/config.h"
#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/config_types.h"
#include "qel_common/src/config/shared_record.h"

namespace qel_common::config {

// The reader of the file's TOML text: lenient per field; a syntax error, a repeated key, a
// `socks` that is neither a table nor an array of at most three values fail the whole text.
Result<Config2> read_config2_toml(std::string_view toml_text);
// The TOML form written for a record whose secrets are already in stored form; its options table
// is a view of the record's map, so the record must outlive it.
TomlTable config2_toml(const Config2& stored);
// Reads the file, decrypts the PIN and the proxy password, and rewrites the file when either was
// found in plain text.
Config2 load_config2();
// Writes the record with the PIN and the proxy password in stored form; the record itself is not
// changed. Failures are logged.
void store_config2(const Config2& config);

// SHARED_CONFIG2, created by load_config2 on first use (concurrent first users wait).
SharedRecord<Config2>& shared_config2();

// Runs `read(const Config2&)` under the read lock and returns its result.
template <typename F>
auto with_config2(F&& read) {
    return read_record(shared_config2(), std::forward<F>(read));
}

// Runs `change(Config2&) -> bool` under the write lock; when it reports a change, stores the
// record before the lock is released. Gives what `change` reported.
template <typename F>
bool modify_config2(F&& change) {
    return change_record(shared_config2(), std::forward<F>(change), store_config2);
}

}  // namespace qel_common::config
