#pragma once
// What changes of the stored options set in motion: a snapshot of the options that steer a
// restart, taken before a store, and the comparison with the values after it. A change of the TLS
// fallback empties the per-host TLS caches and restarts the rendezvous side; a change of the
// rendezvous-related options restarts it; the audio inputs go to the audio service.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel_common/src/config/config_types.h"

namespace libkorvel::ipc {

// The configuration reads the reactions make; `stored_option_reader` is the configuration store,
// tests put their own values behind it.
struct OptionReader {
    std::function<std::string(const std::string& key)> option_value;
    std::function<std::vector<std::string>()> rendezvous_server_list;
};

const OptionReader& stored_option_reader();

struct RestartOptionSnapshot {
    std::string stop_service;
    std::vector<std::string> rendezvous_servers;
    std::string audio_input;
    std::string voice_call_input;
    std::string allow_websocket;
    std::string disable_udp;
    std::string allow_insecure_tls_fallback;
    std::string api_server;
};

RestartOptionSnapshot snapshot_restart_options(const OptionReader& reader = stored_option_reader());

// Compares the options now with the snapshot and reacts; the snapshot is used up.
void apply_option_changes(RestartOptionSnapshot snapshot,
                          const OptionReader& reader = stored_option_reader());

// The value under "privacy-mode-impl-key" of a map about to be stored.
std::optional<std::string> find_privacy_mode_impl_option(const qel_common::config::OptionMap& map);

}  // namespace libkorvel::ipc
