#pragma once
// The system's process table: every process ID with the name of its executable. On Linux the name
// is the base name of /proc/<pid>/exe, the file the process was started from; the short command
// name in /proc/<pid>/comm is not used, since naming a thread changes it.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace osapi::process_table {

// Process ID -> executable name; no name when the system does not tell (a process of another
// user, a kernel thread).
using ProcessTable = std::map<pid_t, std::optional<std::string>>;

ProcessTable read_process_table();

// The executable name of one process: none when it is gone or its name cannot be read.
std::optional<std::string> process_name(pid_t pid);

// The full path of the file a process was started from: none when it is gone or, for a process
// of another user, when this process may not look (only root may).
std::optional<std::filesystem::path> process_executable(pid_t pid);

// Which file a path or a process's executable is: the same device and inode is the same file,
// whatever path leads to it (a bind mount in another namespace included).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
std::optional<FileIdentity> executable_identity(pid_t pid);

struct ProcessStatus {
    uid_t effective_uid = 0;
    pid_t tracer = 0;  // 0 when no debugger is attached
};
std::optional<ProcessStatus> process_status(pid_t pid);

// A file mapped executable into a process: its path as the process saw it, and the file's
// identity as the kernel holds it.
struct CodeMapping {
    std::string path;
    FileIdentity identity;
};
// Every file-backed executable mapping; none when the process is gone or may not be inspected.
std::optional<std::vector<CodeMapping>> code_mappings(pid_t pid);

// The processes that hold the other end of a connected unix-domain socket in a descriptor;
// none when the system does not tell. A descriptor in flight inside another socket's queue is
// held by nobody yet and is not seen.
std::optional<std::vector<pid_t>> peer_socket_holders(int fd);

}  // namespace osapi::process_table
