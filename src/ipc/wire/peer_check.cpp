#include "src/ipc/wire/peer_check.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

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
    return b != inner.end();
}

namespace pt = ::osapi::process_table;

// At most this many entries of a bundle are looked at for executables; an installed bundle holds
// a few hundred.
constexpr size_t kMaxBundleEntries = 20000;

// What the service trusts to run in a peer, read afresh for every check so that an update of the
// bundle counts at once.
struct TrustedCode {
    std::filesystem::path folder;            // the bundle, or the executable's folder
    bool bundle = false;                     // the executable lies in <bundle>/Contents/MacOS
    std::vector<pt::FileIdentity> programs;  // executable files that may run
};

std::optional<TrustedCode> trusted_code() {
    const auto executable = osapi::process::current_executable_path();
    const auto folder = own_bundle_folder();
    if (!executable || !folder)
        return std::nullopt;
    TrustedCode code{*folder, executable->parent_path() != *folder, {}};
    if (!code.bundle) {
        if (auto own = pt::executable_identity(::getpid()))
            code.programs.push_back(*own);
        return code;
    }
    std::error_code ec;
    size_t seen = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(code.folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator() && seen < kMaxBundleEntries;
         it.increment(ec), ++seen) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
            code.programs.push_back(pt::FileIdentity{info.st_dev, info.st_ino});
        }
    }
    return code;
}

// Folders whose root-owned files any process may map: the system's libraries and the loader.
constexpr std::array<std::string_view, 5> kSystemLibraryFolders = {
    "/usr/lib/", "/usr/lib64/", "/lib/", "/lib64/", "/usr/libexec/"};

bool is_system_library(const std::string& path, const pt::FileIdentity& identity) {
    const bool in_system_folder =
        std::any_of(kSystemLibraryFolders.begin(), kSystemLibraryFolders.end(),
                    [&](std::string_view folder) { return path.starts_with(folder); });
    struct stat info {};
    // The file at that path here must be the mapped one: a bind mount in the peer's own mount
    // namespace shows a system path for a file of its own.
    return in_system_folder && path.find("/../") == std::string::npos &&
           ::stat(path.c_str(), &info) == 0 && info.st_uid == 0 &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           pt::FileIdentity{info.st_dev, info.st_ino} == identity;
}

bool is_trusted_program(const TrustedCode& code, const pt::FileIdentity& identity) {
    return std::find(code.programs.begin(), code.programs.end(), identity) != code.programs.end();
}

bool runs_code_of(pid_t pid, const TrustedCode& code) {
    const auto program = pt::executable_identity(pid);
    if (!program || !is_trusted_program(code, *program))
        return false;
    const auto status = pt::process_status(pid);
    if (!status || status->tracer != 0)
        return false;
    const auto mappings = pt::code_mappings(pid);
    if (!mappings)
        return false;
    for (const auto& mapping : *mappings) {
        const bool from_bundle = code.bundle && lies_inside(mapping.path, code.folder) &&
                                 pt::file_identity(mapping.path) == mapping.identity;
        if (!from_bundle && !is_trusted_program(code, mapping.identity) &&
            !is_system_library(mapping.path, mapping.identity)) {
            return false;
        }
    }
    return true;
}

// How often a listener that has not yet accepted is looked at again, 10 ms apart.
constexpr int kListenerAcceptChecks = 50;

bool is_root_or_own(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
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
    if (folder.filename() == "MacOS" && contents.filename() == "Contents")
        return contents.parent_path();
    return folder;
}

bool runs_trusted_code(pid_t pid) {
    const auto code = trusted_code();
    return code && runs_code_of(pid, *code);
}

std::optional<bool> peer_trust(int fd, const PeerCredentials& peer,
                               const std::function<bool(uid_t)>& trusted_uid) {
    if (trusted_uid(peer.uid))
        return true;
    // Every process that can read or write the peer's end must pass: the one that connected
    // may have handed it on, or may run a bundle executable only since it connected.
    const auto holders = pt::peer_socket_holders(fd);
    const auto code = trusted_code();
    if (!holders || !code)
        return false;
    if (holders->empty())
        return std::nullopt;
    return std::all_of(holders->begin(), holders->end(), [&](pid_t holder) {
        const auto status = pt::process_status(holder);
        return status && (trusted_uid(status->effective_uid) || runs_code_of(holder, *code));
    });
}

bool is_trusted_peer(int fd, const PeerCredentials& peer,
                     const std::function<bool(uid_t)>& trusted_uid) {
    // A connected client holds its own end until it closes it; nobody holding it means the
    // client is gone.
    return peer_trust(fd, peer, trusted_uid).value_or(false);
}

bool is_trusted_peer(int fd, const PeerCredentials& peer) {
    return is_trusted_peer(fd, peer, is_root_or_own);
}

boost::asio::awaitable<bool> is_trusted_listener(int fd) {
    const auto listener = peer_credentials(fd);
    if (!listener)
        co_return false;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int attempt = 0; attempt < kListenerAcceptChecks; ++attempt) {
        if (const auto trust = peer_trust(fd, *listener, is_root_or_own))
            co_return *trust;
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return false;
}

}  // namespace libkorvel::ipc
