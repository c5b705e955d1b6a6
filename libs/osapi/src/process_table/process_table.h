#pragma once
// The system's process table: every process ID with the name of its executable. On Linux the name
// is the base name of /proc/<pid>/exe, the file the process was started from; the short command
// name in /proc/<pid>/comm is not used, since naming a thread changes it.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace osapi::process_table {

// Process ID -> executable name; no name when the system does not tell (a process of another
// user, a kernel thread).
using ProcessTable = std::map<pid_t, std::optional<std::string>>;

ProcessTable read_process_table();

// The executable name of one process: none when it is gone or its name cannot be read.
std::optional<std::string> process_name(pid_t pid);

}  // namespace osapi::process_table
