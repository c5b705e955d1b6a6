#pragma once

#include <string>

#include "qel_common/src/result.h"

namespace libkorvel::platform::macos {

// The effective user's login name for log lines and the system-information reply; "Unknown" when
// it cannot be read or is not valid UTF-8. Trailing NUL characters are removed.
std::string current_user_name();

// The text current_user_name gives for one result of the login-name lookup.
std::string user_name_text(qel_common::Result<std::string> login_name);

}  // namespace libkorvel::platform::macos
