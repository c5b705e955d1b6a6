#include "osapi/src/process_table/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace osapi::process_table {

namespace {

// Entries such as "self" are not processes and give none. The limit of ten digits keeps the sum
// inside long long until the range check.
std::optional<pid_t> parse_pid(std::string_view name) {
    if (name.empty() || name.size() > 10)
        return std::nullopt;
    long long value = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 0x7FFFFFFF)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

// What the kernel appends to the link once the executable's file is gone (replaced by an update,
// say); the process still runs the program of that name.
constexpr std::string_view kDeletedMarker = " (deleted)";

std::optional<std::string> exe_name(const std::string& proc_dir) {
    char target[4096];
    const ssize_t n = readlink((proc_dir + "/exe").c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
        return std::nullopt;
    std::string_view path(target, static_cast<size_t>(n));
    if (path.ends_with(kDeletedMarker))
        path.remove_suffix(kDeletedMarker.size());
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    return std::string(path);
}

}  // namespace

ProcessTable read_process_table() {
    ProcessTable table;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return table;
    while (dirent* entry = readdir(proc)) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid)
            continue;
        // A process whose link cannot be read stays in the table, without a name.
        table.emplace(*pid, exe_name(std::string("/proc/") + entry->d_name));
    }
    closedir(proc);
    return table;
}

std::optional<std::string> process_name(pid_t pid) {
    return exe_name("/proc/" + std::to_string(pid));
}

}  // namespace osapi::process_table
