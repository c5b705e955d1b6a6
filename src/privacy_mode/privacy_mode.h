#pragma once
// Privacy mode: displays blacked out and local input blocked on behalf of the one connection
// that owns it, through a backend chosen by name.

#include <cstdint>
#include <optional>
#include <string>

#include "qel_common/src/result.h"
#include "src/privacy_mode/privacy_mode_state.h"

namespace libkorvel::privacy_mode {

using ipc::PrivacyModeState;

// Replaces the current backend by the one registered under the key (the old one is switched
// off); the current key, or a key that names no backend, changes nothing.
void switch_privacy_backend(const std::string& key);

// Switches privacy mode off for the connection through the current backend: nothing when there
// is no backend, else the backend's answer.
std::optional<qel_common::Result<void>> switch_off_privacy_mode(int32_t conn_id,
                                                                PrivacyModeState state);

}  // namespace libkorvel::privacy_mode
