#include "src/ipc/dispatch/option_reactions.h"

#include "qel_common/src/config/config_proxy.h"
#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/tls/tls_caches.h"
#include "src/rendezvous_mediator/restart_flags.h"
#include "src/server/audio_service/audio_restart.h"

namespace libkorvel::ipc {

const OptionReader& stored_option_reader() {
    static const OptionReader reader{
        [](const std::string& key) { return qel_common::config::option_value(key); },
        [] { return qel_common::config::rendezvous_server_list(); }};
    return reader;
}

RestartOptionSnapshot snapshot_restart_options(const OptionReader& reader) {
    RestartOptionSnapshot snapshot;
    snapshot.stop_service = reader.option_value("stop-service");
    snapshot.rendezvous_servers = reader.rendezvous_server_list();
    snapshot.audio_input = reader.option_value("audio-input");
    snapshot.voice_call_input = reader.option_value("voice-call-input");
    snapshot.allow_websocket = reader.option_value("allow-websocket");
    snapshot.disable_udp = reader.option_value("disable-udp");
    snapshot.allow_insecure_tls_fallback = reader.option_value("allow-insecure-tls-fallback");
    snapshot.api_server = reader.option_value("api-server");
    return snapshot;
}

namespace {

// Stops at the first difference, in the order the rendezvous side cares about them.
bool rendezvous_options_changed(const RestartOptionSnapshot& before, const OptionReader& reader) {
    return reader.option_value("stop-service") != before.stop_service ||
           reader.rendezvous_server_list() != before.rendezvous_servers ||
           reader.option_value("allow-websocket") != before.allow_websocket ||
           reader.option_value("disable-udp") != before.disable_udp ||
           reader.option_value("api-server") != before.api_server;
}

}  // namespace

void apply_option_changes(RestartOptionSnapshot snapshot, const OptionReader& reader) {
    bool restart = false;
    if (reader.option_value("allow-insecure-tls-fallback") !=
        snapshot.allow_insecure_tls_fallback) {
        // A host remembered with the old certificate mode must be tried afresh.
        qel_common::tls::clear_tls_caches();
        restart = true;
    } else {
        restart = rendezvous_options_changed(snapshot, reader);
    }
    if (restart)
        rendezvous_mediator::request_rendezvous_restart();

    if (reader.option_value("audio-input") != snapshot.audio_input)
        server::audio_service::request_audio_restart();

    std::string voice_call_input = reader.option_value("voice-call-input");
    if (voice_call_input != snapshot.voice_call_input)
        server::audio_service::set_voice_call_input(std::move(voice_call_input));
}

std::optional<std::string> find_privacy_mode_impl_option(const qel_common::config::OptionMap& map) {
    auto found = map.find("privacy-mode-impl-key");
    if (found == map.end())
        return std::nullopt;
    return found->second;
}

}  // namespace libkorvel::ipc
