#include "src/privacy_mode/privacy_mode.h"

namespace libkorvel::privacy_mode {

// No backend is registered in this build yet: switching changes nothing and there is nothing to
// switch off.
void switch_privacy_backend(const std::string&) {}

std::optional<qel_common::Result<void>> switch_off_privacy_mode(int32_t, PrivacyModeState) {
    return std::nullopt;
}

}  // namespace libkorvel::privacy_mode
