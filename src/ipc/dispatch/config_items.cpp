#include "src/ipc/dispatch/config_items.h"

#include <fmt/format.h>

#include "qel_common/src/config/config.h"
#include "qel_common/src/config/config_identity.h"
#include "qel_common/src/config/config_local.h"
#include "qel_common/src/config/config_paths.h"
#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/config/temporary_password.h"
#include "qel_common/src/log.h"
#include "src/ipc/dispatch/dispatcher_state.h"
#include "src/ipc/dispatch/text_forms.h"
#include "src/server/audio_service/audio_restart.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

namespace cfg = qel_common::config;
namespace security = qel_common::password_security;

bool app_name_is_customised() {
    std::string name = cfg::app_name();
    return name != cfg::BUILTIN_APP_NAME;
}

std::string local_option_with_punch_default(const std::string& key) {
    std::string value = cfg::local_option_value(key);
    if (value.empty() && (key == "enable-udp-punch" || key == "enable-ipv6-punch"))
        return "N";
    return value;
}

namespace {

std::string joined(const std::vector<std::string>& list) {
    return fmt::format("{}", fmt::join(list, ","));
}

}  // namespace

std::optional<std::string> config_item_value(const std::string& name) {
    if (name == "id")
        return cfg::device_id();
    if (name == "salt")
        return cfg::salt();
    if (name == "hide_cm") {
        if (server_sync_flag_value() || app_name_is_customised())
            return bool_text(security::cm_window_hideable());
        return std::nullopt;
    }
    if (name == "unlock-pin")
        return cfg::unlock_pin();
    if (name == "fingerprint") {
        if (!cfg::key_confirmed())
            return std::nullopt;
        return format_key_fingerprint(cfg::key_pair().second);
    }
    if (name == "voice-call-input")
        return server::audio_service::current_voice_call_input();
    if (name == "rendezvous_server")
        return cfg::rendezvous_server() + "," + joined(cfg::rendezvous_server_list());
    if (name == "rendezvous_servers")
        return joined(cfg::rendezvous_server_list());
    if (name == "temporary-password")
        return security::temporary_password();
    if (name == "permanent-password")
        return cfg::permanent_password();
    return std::nullopt;
}

void set_config_item(const std::string& name, const std::string& value) {
    if (name == "id") {
        cfg::store_key_confirmed(false);
        cfg::store_device_id(value);
    } else if (name == "salt") {
        cfg::store_salt(value);
    } else if (name == "unlock-pin") {
        cfg::store_unlock_pin(value);
    } else if (name == "voice-call-input") {
        server::audio_service::set_voice_call_input(value);
    } else if (name == "temporary-password") {
        // A client asks for a fresh one-time password; the text it sent is not used.
        security::renew_temporary_password();
    } else if (name == "permanent-password") {
        cfg::store_permanent_password(value);
    } else {
        return;
    }
    QLOG_INFO("{} updated", name);
}

}  // namespace libkorvel::ipc
