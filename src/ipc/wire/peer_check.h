#pragma once
// Who may speak to the service over its socket, and whom the service believes when it is the
// client. The socket is open to every local user (the GUI of any user must reach it), yet it
// serves the passwords and the whole configuration and can stop the service: a peer is taken
// only when it runs as root or as the service's own user, or when every process that holds its
// end of the socket runs code of the service's own bundle. That stands for the real platform's
// code-signature check of the peer's audit token, so it trusts files, not paths: the process's
// executable must be the very file (device and inode) of one of the bundle's executables, it must
// not be traced, and all code mapped into it must come from the bundle or from root-owned system
// library folders (the stand-in for library validation). Outside a bundle only the service's own
// executable file passes.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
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

// Whether the process runs only code the service trusts: an executable of its bundle, no tracer,
// nothing mapped from elsewhere but root-owned system libraries.
bool runs_trusted_code(pid_t pid);

// Whether the peer at the other end of the connected socket `fd` may be served (or believed): its
// uid passes `trusted_uid`, or every process holding its end of the socket runs trusted code or
// runs under a uid that passes.
bool is_trusted_peer(int fd, const PeerCredentials& peer,
                     const std::function<bool(uid_t)>& trusted_uid);
// The same with root and the service's own user as the trusted uids.
bool is_trusted_peer(int fd, const PeerCredentials& peer);

// Whether the service may believe the listener it connected to with `fd`, by the same rule. The
// listener's end of a new connection is held by nobody until it is accepted, so an answer waits
// for the accept (up to half a second; a listener that does not accept by then is not believed).
boost::asio::awaitable<bool> is_trusted_listener(int fd);

}  // namespace libkorvel::ipc
