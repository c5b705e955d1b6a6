#pragma once
// Who may speak to the service over its socket, and whom the service believes when it is the
// client. The socket is open to every local user (the GUI of any user must reach it), yet it
// serves the passwords and the whole configuration and can stop the service. Only what the kernel
// vouches for decides: the credentials it recorded when the peer connected (or, seen from the
// connecting end, when the other end listened). Nothing read about a running process can take
// their place: a user controls their own processes (a preloaded library, ptrace, pidfd_getfd,
// descriptors handed on, a re-pointed executable), so whatever such a reading finds may be theirs.
//
// A peer passes as root, as the service's own user, or when its effective group is the
// application's group: a system group named after the application. The bundle's GUI programs
// are set-group-ID to that group (owner root, mode 2755); for such a program the kernel ignores
// the loader's LD_* variables and makes the process undumpable, so its own user can neither
// trace it, take its descriptors, nor read its memory, and a socket that anybody else connected
// never carries the group. That is the Linux stand-in for a signed program under the hardened
// runtime. A member of the group who switches to it (sg, newgrp) passes as well: whoever makes
// someone a member chooses that.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace libkorvel::ipc {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;  // the effective group
};

// The credentials of the other end of a connected unix-domain socket, as the kernel recorded
// them at connect(), listen() or socketpair(). None when the system does not tell.
std::optional<PeerCredentials> peer_credentials(int fd);

// Whether an application name can name a group at all, by the rules of the system's group
// tools: 1 to 32 bytes, not starting with "-", "+" or "~", and no ":", ",", blank or control
// character.
bool can_be_group_name(std::string_view name);

// Root, this process's user and, when the system has one, the application's group.
class PeerRule {
  public:
    // The rule for the application name, its group looked up in the system's group database. A
    // group of that name that is no system group (root's, a fixed one below the system range, a
    // user's own) was made for something else and is not taken.
    static PeerRule for_application(std::string_view app_name);
    PeerRule(uid_t own_uid, std::optional<gid_t> group, std::string summary = {})
        : own_uid_(own_uid), group_(group), summary_(std::move(summary)) {}

    bool admits(const PeerCredentials& peer) const;
    // Whether the peer runs as root or as this process's user, whatever its group.
    bool is_root_or_own(const PeerCredentials& peer) const;
    const std::optional<gid_t>& group() const { return group_; }
    // Who passes, for the log: "uid 0, uid 501 and group korvel (gid 998)", or why no group.
    const std::string& summary() const { return summary_; }

  private:
    uid_t own_uid_;
    std::optional<gid_t> group_;
    std::string summary_;
};

// The rule for the application name now in force. The group is looked up once per name, the
// first time it is asked for, which is when the service's listener starts: a group made later
// counts from the next start.
PeerRule application_peer_rule();

// Whether the service may believe the listener it connected to with `fd`, by the application's
// rule.
bool is_trusted_listener(int fd);

}  // namespace libkorvel::ipc
