#pragma once
// The path of the running executable (dyld's executable path on macOS, /proc/self/exe here),
// with symbolic links resolved.

#include <filesystem>
#include <optional>

namespace osapi::process {

// None when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace osapi::process
