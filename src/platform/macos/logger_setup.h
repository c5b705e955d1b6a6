#pragma once
// Starting the process-wide file logger: filter from the environment variable KORVEL_LOG (or the
// built-in default), files in <log folder>/<name>, named after the executable.

#include <optional>
#include <string_view>

#include "src/logging/file_logger.h"

namespace libkorvel::platform::macos {

// Installs the logger once per process and returns its handle; a second call, or any failure to
// build or install the logger, yields no handle and changes nothing (the process then runs without
// log output). Records are always written when logged: the asynchronous variant, handing records
// to a writer thread, is not offered, so the flag only names the caller's wish.
std::optional<logging::LoggerHandle> init_logger(std::string_view name, bool asynchronous);

}  // namespace libkorvel::platform::macos
