#pragma once

#include <string>

namespace libkorvel::platform::macos {

// The effective user's login name for log lines and the system-information reply; "Unknown" when
// it cannot be read or is not valid UTF-8. Trailing NUL characters are removed.
std::string current_user_name();

}  // namespace libkorvel::platform::macos
