#include "src/privacy_mode/mac_privacy_mode_backend.h"

#include "src/privacy_mode/macos/privacy_mode_macos.h"

namespace libkorvel::privacy_mode {

namespace {

qel_common::Error privacy_error(std::string_view text) {
    return qel_common::Error(qel_common::ErrorKind::Other, std::string(text));
}

}  // namespace

MacPrivacyModeBackend::~MacPrivacyModeBackend() {
    (void)macos::MacSetPrivacyMode(false);
    owner_conn_id_ = 0;
}

bool MacPrivacyModeBackend::force_off() {
    const bool result = macos::MacSetPrivacyMode(false);
    owner_conn_id_ = 0;
    return result;
}

qel_common::Result<bool> MacPrivacyModeBackend::enable_for(ConnId conn_id) {
    if (conn_id == owner_conn_id_) {
        // Nobody asking for nobody has nothing to switch on. The owner is answered at once only
        // while the mode is really on: after the displays came back on their own (an added
        // display that could not be blacked out), a true here would leave the screen visible.
        if (conn_id == 0 || macos::MacPrivacyModeIsActive())
            return true;
    } else if (owner_conn_id_ != 0) {
        return privacy_error(ERR_OCCUPIED);
    }
    if (!macos::MacSetPrivacyMode(true))
        return privacy_error(ERR_TURN_ON);
    owner_conn_id_ = conn_id;
    return true;
}

qel_common::Result<void> MacPrivacyModeBackend::disable_for(ConnId conn_id, PrivacyModeState) {
    if (auto allowed = check_disable_allowed(conn_id); !allowed)
        return allowed;
    if (!macos::MacSetPrivacyMode(false))
        return privacy_error(ERR_TURN_OFF);
    owner_conn_id_ = 0;
    return {};
}

qel_common::Result<bool> MacPrivacyModeBackend::check_enable_allowed(ConnId conn_id) const {
    if (conn_id == owner_conn_id_)
        return true;
    if (owner_conn_id_ != 0)
        return privacy_error(ERR_OCCUPIED);
    return false;
}

qel_common::Result<void> MacPrivacyModeBackend::check_disable_allowed(ConnId conn_id) const {
    if (conn_id != 0 && owner_conn_id_ != 0 && conn_id != owner_conn_id_)
        return privacy_error(ERR_NOT_OWNER);
    return {};
}

std::unique_ptr<PrivacyModeBackend> new_mac_privacy_backend(const std::string& impl_key) {
    return std::make_unique<MacPrivacyModeBackend>(impl_key);
}

}  // namespace libkorvel::privacy_mode
