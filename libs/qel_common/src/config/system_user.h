#pragma once
// Who runs the process and on which host: the effective user's login name (the machine-UID retry
// count depends on it being "root"), the user name shown in log lines and the system-information
// reply, and the host name (a device ID may be made from it).

#include <string>

#include "qel_common/src/result.h"

namespace qel_common::config {

// The login name of the effective user, as raw bytes (not checked for UTF-8). Errors: the lookup's
// own I/O error, "Null record" when there is no entry, "Empty record" for an empty name.
Result<std::string> effective_user_login_name();

// The effective user's login name for log lines and the system-information reply; "Unknown" when
// it cannot be read or is not valid UTF-8. Trailing NUL characters are removed.
std::string current_user_name();

// The text current_user_name gives for one result of the login-name lookup.
std::string user_name_text(Result<std::string> login_name);

// The host name, up to its first NUL. Errors: the system call's I/O error, or "Hostname not valid
// UTF-8" (invalid data).
Result<std::string> host_name();

}  // namespace qel_common::config
