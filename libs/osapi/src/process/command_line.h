#pragma once
// The process's own command-line arguments, the executable's name first, as the system recorded
// them at exec time (the process's argument vector on macOS, /proc/self/cmdline here), so code far
// from main can read them without main handing them down.

#include <string>
#include <vector>

namespace osapi::process {

// Empty when the system cannot tell.
std::vector<std::string> command_line_arguments();

}  // namespace osapi::process
