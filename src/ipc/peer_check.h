#pragma once
// Who may speak to the service over its socket, and whom the service believes when it is the
// client. The socket is open to every local user (the GUI of any user must reach it), yet it
// serves the passwords and the whole configuration and can stop the service: a peer is taken
// only when it runs as root or as the service's own user, or when its executable lies inside
// the service's own application bundle (the GUI shipped beside it). The peer's credentials come
// from the socket (SO_PEERCRED; LOCAL_PEERCRED and the code signature on the real platform, for
// which the executable's path in /proc stands in here).

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace libkorvel::ipc {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

// The process at the other end of a connected unix-domain socket: the one that connected, or,
// seen from the connecting end, the one that listens. None when the system does not tell.
std::optional<PeerCredentials> peer_credentials(int fd);

// The folder of the service's own bundle: the folder holding Contents/ when the executable lies
// in <bundle>/Contents/MacOS, otherwise the executable's own folder.
std::optional<std::filesystem::path> own_bundle_folder();

// Root, the service's own user, or an executable inside the service's own bundle.
bool is_trusted_peer(const PeerCredentials& peer);

}  // namespace libkorvel::ipc
