#include "src/ipc/wire/peer_check.h"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "qel_common/src/config/config_paths.h"

namespace libkorvel::ipc {

namespace {

// The longest group name the system's group tools make.
constexpr size_t kGroupNameLimit = 32;

std::optional<gid_t> group_named(const std::string& name) {
    std::vector<char> buffer(1024);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        return found->gr_gid;
    }
}

// The group IDs that the system's tools give system groups (groupadd --system): /etc/login.defs'
// SYS_GID_MIN to SYS_GID_MAX, with those tools' own defaults (101, and one below GID_MIN, 1000).
// A group outside them is root's, one of the fixed groups below 101 ("users" among them), or a
// group of the users' own, such as each user's private group: the group of a name the
// application shares with something else, never one made for it.
bool is_system_group(gid_t gid) {
    std::optional<unsigned long> sys_min, sys_max, gid_min;
    std::ifstream defs("/etc/login.defs");
    std::string line;
    while (std::getline(defs, line)) {
        std::istringstream words(line);
        std::string key;
        unsigned long value = 0;
        if (!(words >> key >> value))
            continue;
        if (key == "SYS_GID_MIN")
            sys_min = value;
        else if (key == "SYS_GID_MAX")
            sys_max = value;
        else if (key == "GID_MIN")
            gid_min = value;
    }
    const unsigned long first = sys_min.value_or(101);
    const unsigned long last = sys_max.value_or(gid_min.value_or(1000) - 1);
    return gid != 0 && gid >= first && gid <= last;
}

std::string uids_text(uid_t own) {
    return own == 0 ? "uid 0" : fmt::format("uid 0, uid {}", own);
}

}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

bool can_be_group_name(std::string_view name) {
    if (name.empty() || name.size() > kGroupNameLimit || name.front() == '-' ||
        name.front() == '+' || name.front() == '~') {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ' ' || c == ':' || c == ',')
            return false;
    }
    return true;
}

PeerRule PeerRule::for_application(std::string_view app_name) {
    const uid_t own = ::geteuid();
    const std::string name(app_name);
    if (!can_be_group_name(name)) {
        return PeerRule(own, std::nullopt,
                        fmt::format("{} only: the application name {:?} cannot name a group",
                                    uids_text(own), name));
    }
    const auto group = group_named(name);
    if (!group)
        return PeerRule(own, std::nullopt,
                        fmt::format("{} only: there is no group {}", uids_text(own), name));
    if (!is_system_group(*group)) {
        return PeerRule(own, std::nullopt,
                        fmt::format("{} only: the group {} (gid {}) is not a system group",
                                    uids_text(own), name, *group));
    }
    return PeerRule(own, group,
                    fmt::format("{} and group {} (gid {})", uids_text(own), name, *group));
}

bool PeerRule::is_root_or_own(const PeerCredentials& peer) const {
    return peer.uid == 0 || peer.uid == own_uid_;
}

bool PeerRule::admits(const PeerCredentials& peer) const {
    return is_root_or_own(peer) || (group_ && peer.gid == *group_);
}

PeerRule application_peer_rule() {
    static std::mutex mutex;
    static std::map<std::string, PeerRule, std::less<>> rules;
    const std::string name = qel_common::config::app_name();
    const std::lock_guard lock(mutex);
    auto found = rules.find(name);
    if (found == rules.end())
        found = rules.emplace(name, PeerRule::for_application(name)).first;
    return found->second;
}

bool is_trusted_listener(int fd) {
    const auto listener = peer_credentials(fd);
    return listener && application_peer_rule().admits(*listener);
}

}  // namespace libkorvel::ipc
