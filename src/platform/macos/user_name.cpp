#include "src/platform/macos/user_name.h"

#include "qel_common/src/system_user.h"
#include "qel_common/src/utf8.h"

namespace libkorvel::platform::macos {

std::string current_user_name() {
    return user_name_text(qel_common::effective_user_login_name());
}

std::string user_name_text(qel_common::Result<std::string> login_name) {
    if (!login_name.ok() || !qel_common::is_valid_utf8(*login_name))
        return "Unknown";
    std::string text = std::move(login_name).value();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

}  // namespace libkorvel::platform::macos
