/*
 * Asks the operating system for the effective user's login name and the host name, and turns
 * failures and unusable text into errors or, for display, into a fixed word.
 */
#include "qel_common/src/config/system_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qel_common/src/utf8.h"

namespace qel_common::config {

Result<std::string> effective_user_login_name() {
    // The entry's strings live in this buffer, so the name must be copied out before the function
    // returns.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // getpwuid_r returns the error number instead of relying on errno; zero with a null result
    // means no such user.
    if (rc != 0)
        return Error::from_errno(rc);
    if (found == nullptr)
        return io_error_with_message(ErrorKind::NotFound, "Null record");
    if (entry.pw_name == nullptr || entry.pw_name[0] == '\0') {
        return io_error_with_message(ErrorKind::NotFound, "Empty record");
    }
    return std::string(entry.pw_name);
}

std::string current_user_name() {
    return user_name_text(effective_user_login_name());
}

std::string user_name_text(Result<std::string> login_name) {
    if (!login_name.ok() || !is_valid_utf8(*login_name))
        return "Unknown";
    std::string text = std::move(login_name).value();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

Result<std::string> host_name() {
    char buffer[256] = {};
    // One byte less than the zeroed buffer, so a truncated name still ends in a NUL.
    if (gethostname(buffer, 255) != 0)
        return Error::last_os_error();
    std::string name(buffer, strnlen(buffer, sizeof buffer));
    if (!is_valid_utf8(name)) {
        return io_error_with_message(ErrorKind::InvalidData, "Hostname not valid UTF-8");
    }
    return name;
}

}  // namespace qel_common::config
