/*
 * Reads the link /proc/self/exe without throwing: an error or an empty target gives no path.
 */
#include "osapi/src/process/executable_path.h"

#include <system_error>

namespace osapi::process {

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path;
}

}  // namespace osapi::process
