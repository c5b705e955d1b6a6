// What a process runs and who holds a socket, read from /proc and the kernel's socket
// diagnostics: the stand-in for the audit token and code-signing queries of the real platform.
#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "osapi/src/process_table/process_table.h"

namespace osapi::process_table {

namespace {

std::string proc_path(pid_t pid, std::string_view leaf) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::optional<FileIdentity> identity_of(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

// "fd:01" as the kernel writes a device in the maps file.
std::optional<dev_t> parse_device(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    std::istringstream major_in{std::string(text.substr(0, colon))};
    std::istringstream minor_in{std::string(text.substr(colon + 1))};
    if (!(major_in >> std::hex >> major_number) || !(minor_in >> std::hex >> minor_number))
        return std::nullopt;
    return makedev(major_number, minor_number);
}

// The inode of the socket that a connected unix socket is paired with, from the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, exact lookup by inode).
std::optional<ino_t> unix_peer_inode(int fd) {
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode))
        return std::nullopt;
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0U;
    message.request.udiag_ino = static_cast<__u32>(own.st_ino);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0U;
    std::optional<ino_t> peer;
    alignas(nlmsghdr) char answer[8192];
    if (::send(diag, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        const ssize_t n = ::recv(diag, answer, sizeof answer, 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (n > 0 && NLMSG_OK(header, static_cast<size_t>(n)) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            const auto* body = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            size_t left = header->nlmsg_len - NLMSG_LENGTH(sizeof *body);
            const auto* attribute = reinterpret_cast<const rtattr*>(body + 1);
            for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
                if (attribute->rta_type == UNIX_DIAG_PEER &&
                    RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
                    __u32 inode = 0;
                    std::memcpy(&inode, RTA_DATA(attribute), sizeof inode);
                    peer = inode;
                }
            }
        }
    }
    ::close(diag);
    return peer;
}

std::optional<pid_t> pid_of_entry(const char* name) {
    pid_t pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || pid > 0x7FFFFFF)
            return std::nullopt;
        pid = pid * 10 + (*c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// Whether any descriptor of the process is the socket; none when its descriptors may not be read.
std::optional<bool> holds_socket(pid_t pid, const std::string& link_text) {
    const std::string folder = proc_path(pid, "fd");
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr)
        return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    bool found = false;
    char target[64];
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == link_text) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    return identity_of(path.c_str());
}

std::optional<FileIdentity> executable_identity(pid_t pid) {
    // stat follows the link to the file the process runs, not to whatever its path names now.
    return identity_of(proc_path(pid, "exe").c_str());
}

std::optional<ProcessStatus> process_status(pid_t pid) {
    std::ifstream in(proc_path(pid, "status"));
    if (!in)
        return std::nullopt;
    ProcessStatus status;
    bool uid_seen = false;
    bool tracer_seen = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Uid:") {
            uid_t real = 0;
            uid_seen = static_cast<bool>(fields >> real >> status.effective_uid);
        } else if (key == "TracerPid:") {
            tracer_seen = static_cast<bool>(fields >> status.tracer);
        }
    }
    if (!uid_seen || !tracer_seen)
        return std::nullopt;
    return status;
}

std::optional<std::vector<CodeMapping>> code_mappings(pid_t pid) {
    std::ifstream in(proc_path(pid, "maps"));
    if (!in)
        return std::nullopt;
    std::vector<CodeMapping> mappings;
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        any = true;
        std::istringstream fields(line);
        std::string range, permissions, offset, device;
        unsigned long long inode = 0;
        if (!(fields >> range >> permissions >> offset >> device >> inode))
            return std::nullopt;
        if (permissions.size() < 3 || permissions[2] != 'x' || inode == 0)
            continue;  // not code, or anonymous and pseudo mappings ([vdso])
        const auto dev = parse_device(device);
        if (!dev)
            return std::nullopt;
        std::string path;
        std::getline(fields >> std::ws, path);
        mappings.push_back(CodeMapping{std::move(path), FileIdentity{*dev, inode}});
    }
    // A process that may not be inspected shows an empty file rather than an error.
    if (!any)
        return std::nullopt;
    return mappings;
}

std::optional<std::vector<pid_t>> peer_socket_holders(int fd) {
    const auto inode = unix_peer_inode(fd);
    if (!inode)
        return std::nullopt;
    const std::string link_text = "socket:[" + std::to_string(*inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return std::nullopt;
    std::vector<pid_t> holders;
    bool complete = true;
    while (dirent* entry = ::readdir(proc)) {
        const auto pid = pid_of_entry(entry->d_name);
        if (!pid)
            continue;
        const auto holds = holds_socket(*pid, link_text);
        if (!holds)
            complete = false;
        else if (*holds)
            holders.push_back(*pid);
    }
    ::closedir(proc);
    // A process whose descriptors could not be read may hold it: the answer is unknown.
    if (!complete)
        return std::nullopt;
    return holders;
}

}  // namespace osapi::process_table
