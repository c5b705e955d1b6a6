#include "src/ipc/wire/peer_check.h"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <mutex>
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
