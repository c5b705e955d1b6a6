/*
 * Judges the process at the other end of a unix socket by the pid and uid the kernel reports for
 * it. The uid alone admits root and the service's own user. For anyone else the pid leads to an
 * executable path, which must lie inside the folder derived from this process's own executable; if
 * either path cannot be found, the peer is refused.
 */
#include "src/ipc/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include "osapi/src/process/executable_path.h"
#include "osapi/src/process_table/process_table.h"

namespace libkorvel::ipc {

namespace {

// True when `path` names something strictly inside `folder`, judged on the normalised paths, so
// that neither "<folder>-other/x" nor "<folder>/../x" passes.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::filesystem::path inner = path.lexically_normal();
    const std::filesystem::path outer = folder.lexically_normal();
    auto a = outer.begin();
    auto b = inner.begin();
    for (; a != outer.end(); ++a, ++b) {
        if (a->empty())
            continue;  // the empty name after a trailing separator
        if (b == inner.end() || *a != *b)
            return false;
    }
    // For folder /opt/app, the path /opt/app/gui matches three names and leaves b at "gui", so it
    // is inside; /opt/app itself leaves b at the end.
    return b != inner.end();
}

}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel writes back the size it filled in, so another length means the struct is not
    // whole.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid};
}

std::optional<std::filesystem::path> own_bundle_folder() {
    const auto executable = osapi::process::current_executable_path();
    if (!executable)
        return std::nullopt;
    const std::filesystem::path folder = executable->parent_path();
    const std::filesystem::path contents = folder.parent_path();
    // /x/b.app/Contents/MacOS/svc gives /x/b.app.
    if (folder.filename() == "MacOS" && contents.filename() == "Contents")
        return contents.parent_path();
    return folder;
}

bool is_trusted_peer(const PeerCredentials& peer) {
    if (peer.uid == 0 || peer.uid == ::geteuid())
        return true;
    // Such a pid names no process whose executable could be looked up.
    if (peer.pid <= 0)
        return false;
    const auto bundle = own_bundle_folder();
    const auto executable = osapi::process_table::process_executable(peer.pid);
    return bundle && executable && lies_inside(*executable, *bundle);
}

}  // namespace libkorvel::ipc
