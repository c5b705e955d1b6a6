#include "src/ipc/wire/ipc_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "osapi/src/process_table/process_table.h"
#include "qel_common/src/config/config_paths.h"
#include "qel_common/src/config/random_text.h"
#include "qel_common/src/io/socket_io.h"
#include "qel_common/src/log.h"
#include "src/ipc/wire/main_queue_service.h"
#include "src/ipc/wire/peer_check.h"
#include "src/ipc/wire/unix_address.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

namespace asio = boost::asio;
using asio::awaitable;
using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Result;
using qel_common::io::kAwait;

namespace {

constexpr int kBacklog = 1024;
constexpr uint64_t kProbeMilliseconds = 1000;
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
// A pid file holds at most the digits of a process ID; anything longer is not one.
constexpr size_t kPidFileLimit = 64;
// How often a root service tries to make the socket folder its own while something else keeps
// appearing at its name.
constexpr int kFolderAttempts = 16;
constexpr std::string_view kLetters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string parent_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh name in the same directory: the prefix and random letters.
std::string fresh_name(const std::string& prefix, size_t letters) {
    return prefix + qel_common::config::random_text(letters, kLetters);
}

// Mode 01777 on an opened directory: every user may create the GUI's socket in it, nobody may
// remove another user's files.
Result<void> make_sticky(int fd) {
    while (::fchmod(fd, 01777) != 0) {
        if (errno != EINTR)
            return Error::last_os_error();
    }
    return qel_common::ok_result();
}

// What an exchange took out of a name now lies at `at` in the directory `dir` (AT_FDCWD for an
// absolute path): somebody else's, never followed. A directory is kept, moved on to a fresh name
// that starts with `aside` when one is given; anything else is removed. Returns where a kept
// directory lies, or none.
std::optional<std::string> dispose_of_displaced(int dir, const std::string& at,
                                                std::optional<std::string> aside) {
    struct stat displaced {};
    if (::fstatat(dir, at.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    if (!S_ISDIR(displaced.st_mode)) {
        (void)::unlinkat(dir, at.c_str(), 0);
        return std::nullopt;
    }
    if (!aside)
        return at;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string to = fresh_name(*aside, 8);
        if (::renameat2(dir, at.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno != EEXIST)
            break;
    }
    return at;
}

// The folder of the socket path, opened so that the files in it are reached through this very
// directory: a link put in its place after a check is never followed. Not open when the folder is
// no real directory, or when the path holds a NUL byte, which no system call takes whole.
class SocketFolder {
  public:
    explicit SocketFolder(const std::string& socket_path) {
        if (socket_path.find('\0') != std::string::npos)
            return;
        const size_t slash = socket_path.rfind('/');
        path_ = parent_folder(socket_path);
        name_ = socket_path.substr(slash == std::string::npos ? 0 : slash + 1);
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ~SocketFolder() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The socket file's name in the folder.
    const std::string& socket_name() const { return name_; }
    std::string pid_file_name() const { return name_ + ".pid"; }
    std::string path_of(const std::string& name) const { return path_ + "/" + name; }

  private:
    int fd_ = -1;
    std::string path_;
    std::string name_;
};

// Renames the file at `temporary` over `name`, both in the folder. A rename never puts a file in
// the place of a directory, and in a folder that every user can write to anyone can make one at
// the name while it is free: such a directory is swapped out with RENAME_EXCHANGE instead, and
// then removed when it is empty or else kept aside under the name and ".moved-". A service that
// is not root cannot move another user's entry in the sticky folder, and fails with EPERM.
Result<void> put_in_place(const SocketFolder& folder, const std::string& temporary,
                          const std::string& name) {
    const int fd = folder.fd();
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::renameat(fd, temporary.c_str(), fd, name.c_str()) == 0)
            return qel_common::ok_result();
        if (errno != EISDIR)
            return Error::last_os_error();
        if (::renameat2(fd, temporary.c_str(), fd, name.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT)
                continue;  // gone meanwhile: the name is free for the rename
            return Error::last_os_error();
        }
        struct stat displaced {};
        const bool seen = ::fstatat(fd, temporary.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0;
        const std::string path = folder.path_of(name);
        if (seen && S_ISDIR(displaced.st_mode) &&
            ::unlinkat(fd, temporary.c_str(), AT_REMOVEDIR) == 0) {
            QLOG_WARN("Removed a directory of uid {} at {}", displaced.st_uid, path);
        } else if (const auto kept = dispose_of_displaced(fd, temporary, name + ".moved-")) {
            QLOG_WARN("Moved a directory of uid {} at {} aside to {}", displaced.st_uid, path,
                      folder.path_of(*kept));
        }
        return qel_common::ok_result();
    }
    return Error::from_errno(EISDIR);
}

// The socket folder when it is a directory of root's already, its mode made 01777; none when it
// is anything else or missing. Only root makes such a directory, and in the sticky /tmp only root
// can move it, so it stays what it was looked at as.
std::optional<Result<void>> roots_own_folder(const std::string& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0)
        return std::nullopt;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<Result<void>> made;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_uid == 0)
        made = make_sticky(fd);
    ::close(fd);
    return made;
}

// Moves the private folder `made` (open as `fd`) to the folder's name in one step: with
// RENAME_NOREPLACE onto a free name, with RENAME_EXCHANGE where anything else is. Each step either
// places the folder or finds the name in the state that the other step takes, so someone making
// a directory at the name again and again cannot keep it from its place. What an exchange took
// out stays at `made`: a directory moved aside whole, anything else removed. The folder is opened
// to all once it is in place; `made` is removed when it is not used.
Result<void> move_into_place(int fd, const std::string& made, const std::string& folder) {
    const auto unused = [&](Result<void> result) {
        (void)::rmdir(made.c_str());
        return result;
    };
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0)
            return make_sticky(fd);
        if (errno != EEXIST)
            return unused(Error::last_os_error());
        if (auto own = roots_own_folder(folder))
            return unused(std::move(*own));
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
            struct stat displaced {};
            const bool seen = ::lstat(made.c_str(), &displaced) == 0;
            if (dispose_of_displaced(AT_FDCWD, made, std::nullopt)) {
                QLOG_WARN("Moved the socket folder {} of uid {} aside to {}", folder,
                          seen ? static_cast<int64_t>(displaced.st_uid) : -1, made);
            } else {
                QLOG_WARN("Removed a non-directory at the socket folder's path {}", folder);
            }
            return make_sticky(fd);
        }
        if (errno != ENOENT)  // gone meanwhile: the name is free again
            return unused(Error::last_os_error());
    }
    return unused(Error(ErrorKind::PermissionDenied,
                        fmt::format("socket folder {} kept being replaced", folder)));
}

// For a service running as root, the socket folder is a directory of root's, mode 01777, before
// anything in it is used. Another user's folder may hold that user's listener and pid file, and
// its owner may remove the service's socket from it; a file or a symbolic link there would keep
// the service from starting. So anything else at the name is swapped out for a folder of root's,
// made private beside it (mkdtemp, 0700) so that nobody puts anything in it on the way. /tmp is
// sticky, so once the folder is root's nobody else can move it away.
Result<void> take_socket_folder(const std::string& folder) {
    // No system call takes such a name whole: it would act on what its first part names.
    if (folder.find('\0') != std::string::npos)
        return Error(ErrorKind::InvalidInput, "data provided contains a nul byte");
    if (auto own = roots_own_folder(folder))
        return std::move(*own);
    std::string made = folder + ".moved-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr)
        return Error::last_os_error();
    const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Error error = Error::last_os_error();
        (void)::rmdir(made.c_str());
        return error;
    }
    Result<void> result = move_into_place(fd, made, folder);
    ::close(fd);
    return result;
}

Error belongs_to_another_user(std::string_view what, const std::string& path) {
    return Error(ErrorKind::PermissionDenied,
                 fmt::format("{} {} belongs to another user", what, path));
}

// The socket folder lies in a directory every user can write to. Nothing is created, read or
// removed in it unless it is a real directory: a symbolic link in its place could point the
// socket, the pid file or the replacement of a stale socket anywhere.
Result<void> check_socket_folder(const std::string& path) {
    const std::string folder = parent_folder(path);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return Error::last_os_error();
    if (!S_ISDIR(info.st_mode)) {
        return Error(ErrorKind::PermissionDenied,
                     fmt::format("socket folder {} is not a directory", folder));
    }
    // A sticky folder lets its owner remove anyone's files: a service that is not root uses it
    // only when it or root owns it (root takes the folder over itself).
    const uid_t self = ::geteuid();
    if (self != 0 && info.st_uid != self && info.st_uid != 0)
        return belongs_to_another_user("socket folder", folder);
    return qel_common::ok_result();
}

std::optional<std::string> read_pid_file(const SocketFolder& folder) {
    if (!folder.is_open())
        return std::nullopt;
    // Non-blocking, so that a FIFO in its place cannot stall the start.
    const int fd = ::openat(folder.fd(), folder.pid_file_name().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[kPidFileLimit + 1];
        size_t size = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            size += static_cast<size_t>(n);
            if (n == 0 || size == sizeof buffer) {
                if (size <= kPidFileLimit)
                    text = std::string(buffer, size);
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

// In root's sticky folder a service that is not root cannot replace what anybody else (root
// included) put at the socket's or the pid file's name: the socket's rename would fail, and
// without its pid file a second copy would not give way. It says so instead of binding.
Result<void> check_names_are_replaceable(const std::string& path) {
    const SocketFolder folder(path);
    const uid_t self = ::geteuid();
    struct stat info {};
    if (self == 0 || !folder.is_open() || ::fstat(folder.fd(), &info) != 0 || info.st_uid == self)
        return qel_common::ok_result();
    for (const bool socket : {true, false}) {
        const std::string name = socket ? folder.socket_name() : folder.pid_file_name();
        struct stat entry {};
        if (::fstatat(folder.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            entry.st_uid != self)
            return belongs_to_another_user(socket ? "socket path" : "pid file",
                                           folder.path_of(name));
    }
    return qel_common::ok_result();
}

// A listening socket at the path, which is never free meanwhile: the socket is bound under a
// temporary name in the same folder, made 0777 and listening there, and then renamed over
// whatever stale file is at the path. Another user who binds the path the moment a stale socket
// is gone therefore never gets it. The temporary name is a dot and random letters, no longer than
// the socket's own name, so that it fits wherever the path does.
Result<int> bind_in_place(const std::string& path) {
    const SocketFolder folder(path);
    if (!folder.is_open())
        return Error::last_os_error();
    const std::string& name = folder.socket_name();
    const size_t random_length = std::clamp<size_t>(name.size(), 2, 9) - 1;
    Error last = Error::from_errno(EADDRINUSE);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = fresh_name(".", random_length);
        auto address = unix_address(folder.path_of(temporary), "data provided contains a nul byte");
        if (!address.ok())
            return std::move(address).error();
        auto fd = unix_stream_socket();
        if (!fd.ok())
            return std::move(fd).error();
        if (::bind(*fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) !=
            0) {
            last = Error::last_os_error();
            ::close(*fd);
            if (last.os_code() == EADDRINUSE)
                continue;  // a file of that name is there already: another name
            return last;
        }
        // Through the opened folder, never through a link put in the socket's place.
        Result<void> placed =
            ::listen(*fd, kBacklog) != 0 ||
                    ::fchmodat(folder.fd(), temporary.c_str(), 0777, AT_SYMLINK_NOFOLLOW) != 0
                ? Result<void>(Error::last_os_error())
                : put_in_place(folder, temporary, name);
        if (!placed.ok()) {
            (void)::unlinkat(folder.fd(), temporary.c_str(), 0);
            ::close(*fd);
            if (placed.error().os_code() == EPERM && ::geteuid() != 0)
                return belongs_to_another_user("socket path", path);
            return std::move(placed).error();
        }
        return *fd;
    }
    return last;
}

// Lines of one kind within a LineBound; the count of those left out is logged once their second
// is over, also when no line follows.
class BoundedLog {
  public:
    using LeftOut = void (*)(uint64_t count);
    BoundedLog(const asio::any_io_executor& executor, uint64_t per_second, LeftOut left_out)
        : lines_(per_second), left_out_(left_out), timer_(executor) {}

    // Writes the line unless the bound of its second is reached; then it is counted.
    template <typename Write>
    void write(Write&& line) {
        const auto now = osapi::clock::MonotonicClock::now();
        log_left_out(now);
        if (lines_.admit(now))
            line();
        else if (!armed_)
            arm();
    }

  private:
    void log_left_out(LineBound::Instant now) {
        if (const uint64_t left_out = lines_.take_left_out(now))
            left_out_(left_out);
    }

    // The timer lives as long as the accept loop, which outlives every wait of it.
    void arm() {
        armed_ = true;
        timer_.expires_after(lines_.second_end() - osapi::clock::MonotonicClock::now());
        timer_.async_wait([this](const boost::system::error_code& ec) {
            armed_ = false;
            if (ec)
                return;
            log_left_out(osapi::clock::MonotonicClock::now());
            if (lines_.counting())
                arm();
        });
    }

    LineBound lines_;
    LeftOut left_out_;
    asio::steady_timer timer_;
    bool armed_ = false;
};

// The connections open per user who is neither root nor the service's own. Each connection's
// task holds a place until it ends, also when the runtime goes first: the counts outlive the
// accept loop then.
class OpenConnections {
  public:
    using Place = std::shared_ptr<const void>;

    // A place for one more connection of the user; none while the user holds the bound.
    Place take(uid_t uid) {
        size_t& open = (*counts_)[uid];
        if (open >= kConnectionsPerUser)
            return nullptr;
        ++open;
        return std::make_shared<const Held>(counts_, uid);
    }
    size_t of(uid_t uid) const {
        const auto found = counts_->find(uid);
        return found == counts_->end() ? 0 : found->second;
    }

  private:
    using Counts = std::unordered_map<uid_t, size_t>;
    struct Held {
        Held(std::shared_ptr<Counts> counts, uid_t uid) : counts(std::move(counts)), uid(uid) {}
        ~Held() {
            if (--(*counts)[uid] == 0)
                counts->erase(uid);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        std::shared_ptr<Counts> counts;
        uid_t uid;
    };
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// What the accept loop does with each accepted socket and each accept error. The socket is open
// to every user; only a peer that the rule admits is served, each on a task of its own, and one
// that passes by the group only while it holds fewer connections than its bound.
class Admission {
  public:
    Admission(const asio::any_io_executor& executor, std::string postfix, IpcMessageHandler handler)
        : executor_(executor),
          postfix_(std::move(postfix)),
          handler_(std::move(handler)),
          refusals_(executor, kRefusalLinesPerSecond,
                    [](uint64_t count) {
                        QLOG_WARN("Refused ipc connections not logged in the last second: {}",
                                  count);
                    }),
          accept_errors_(executor, kAcceptErrorLinesPerSecond, [](uint64_t count) {
              QLOG_ERROR("Accept errors not logged in the last second: {}", count);
          }) {}

    const PeerRule& rule() const { return rule_; }

    void accepted(int fd) {
        const auto peer = peer_credentials(fd);
        OpenConnections::Place place;
        if (!peer || !rule_.admits(*peer)) {
            ::close(fd);
            refusals_.write([&] {
                QLOG_WARN("Refused ipc connection from uid {} pid {}",
                          peer ? static_cast<int64_t>(peer->uid) : -1,
                          peer ? static_cast<int64_t>(peer->pid) : -1);
            });
        } else if (rule_.is_root_or_own(*peer) || (place = open_.take(peer->uid))) {
            serve(fd, std::move(place));
        } else {
            ::close(fd);
            refusals_.write([&] {
                QLOG_WARN("Refused ipc connection from uid {} pid {}: {} connections open",
                          peer->uid, peer->pid, open_.of(peer->uid));
            });
        }
    }

    void accept_failed(int error) {
        accept_errors_.write(
            [&] { QLOG_ERROR("Couldn't get client: {}", qel_common::detailed_os_error(error)); });
    }

  private:
    void serve(int fd, OpenConnections::Place place) {
        auto connection = IpcConnection::from_descriptor(executor_, fd);
        if (connection.ok()) {
            asio::co_spawn(executor_,
                           serve_ipc_connection(std::move(*connection), postfix_, handler_),
                           [place = std::move(place)](const std::exception_ptr&) {});
        }
    }

    asio::any_io_executor executor_;
    std::string postfix_;
    IpcMessageHandler handler_;
    const PeerRule rule_ = application_peer_rule();
    BoundedLog refusals_;
    BoundedLog accept_errors_;
    OpenConnections open_;
};

}  // namespace

void LineBound::close_second_if_over(Instant now) {
    if (start_ && now >= second_end()) {
        closed_left_out_ += left_out_;
        left_out_ = 0;
        lines_ = 0;
        start_.reset();
    }
}

bool LineBound::admit(Instant now) {
    close_second_if_over(now);
    if (!start_)
        start_ = now;
    if (lines_ < per_second_) {
        ++lines_;
        return true;
    }
    ++left_out_;
    return false;
}

uint64_t LineBound::take_left_out(Instant now) {
    close_second_if_over(now);
    return std::exchange(closed_left_out_, 0);
}

LineBound::Instant LineBound::second_end() const {
    return start_.value_or(Instant{}) + std::chrono::seconds(1);
}

std::optional<uint64_t> parse_ipc_pid(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

// A connect that is still not taken in when the probe's time is up found a listener whose
// backlog stayed full: alive, but not to be asked for its credentials. Its socket file stands for
// them: the file is made by the listener's bind with its owner's uid, and in a folder that
// another user may not change (root's sticky one, or the service's own) nobody else can have put
// it at the name. A refused connect or a missing listener is no running copy.
std::optional<PeerCredentials> socket_file_owner(const SocketFolder& folder) {
    struct stat info {};
    if (!folder.is_open() ||
        ::fstatat(folder.fd(), folder.socket_name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(info.st_mode))
        return std::nullopt;
    return PeerCredentials{.pid = 0, .uid = info.st_uid, .gid = info.st_gid};
}

awaitable<bool> running_copy_owns_socket(std::string postfix, std::string path) {
    const SocketFolder folder(path);
    const auto text = read_pid_file(folder);
    const auto pid = text ? parse_ipc_pid(*text) : std::nullopt;
    bool keep = false;
    if (pid && *pid <= static_cast<uint64_t>(INT32_MAX)) {
        const auto table = ::osapi::process_table::read_process_table();
        const auto other = table.find(static_cast<pid_t>(*pid));
        const auto self = table.find(::getpid());
        if (other != table.end() && self != table.end() && self->second && other->second &&
            *self->second == *other->second) {
            // The pid file names a live copy of this program: it owns the socket if it accepts
            // as root or as our own user. Any user can prepare a socket and a pid file, or start
            // a copy of this program of their own; such a listener is no running copy, and its
            // socket is replaced.
            auto probe = co_await connect_ipc(postfix, kProbeMilliseconds);
            std::optional<PeerCredentials> listener;
            if (probe.ok())
                listener = peer_credentials(probe->socket().native_handle());
            else if (qel_common::io::is_deadline_elapsed(probe.error()))
                listener = socket_file_owner(folder);
            keep = listener && application_peer_rule().is_root_or_own(*listener);
        }
    }
    co_return keep;
}

void write_ipc_pid_file(const std::string& path) {
    const SocketFolder folder(path);
    if (!folder.is_open())
        return;
    // Written whole under a temporary name and then put in place, replacing whatever anyone else
    // left at the name (another user may have prepared a file, a FIFO or a directory there), so
    // that the pid file is always the service's own and is never seen half written.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = fresh_name(".", 8);
        const int fd = ::openat(folder.fd(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return;
        // Readable by every client, written by the service only: another user must not be able
        // to point it at a process of theirs.
        const std::string pid = std::to_string(::getpid());
        const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, pid.data(), pid.size()) ==
                                                            static_cast<ssize_t>(pid.size());
        ::close(fd);
        if (!written || !put_in_place(folder, temporary, folder.pid_file_name()).ok())
            (void)::unlinkat(folder.fd(), temporary.c_str(), 0);
        return;
    }
}

awaitable<Result<IpcAcceptor>> open_ipc_listener(std::string postfix) {
    // Before anything forms a path in the folder: ipc_socket_path creates it when it is missing.
    const Result<void> taken = ::geteuid() == 0
                                   ? take_socket_folder(qel_common::config::ipc_socket_folder())
                                   : qel_common::ok_result();
    const std::string path = qel_common::config::ipc_socket_path(postfix);
    const auto executor = co_await asio::this_coro::executor;

    auto fail = [&](Error error) -> Result<IpcAcceptor> {
        QLOG_ERROR("Failed to start ipc{} server at path {}: {}", postfix, path, error.message());
        // Whoever starts the service must learn why it does not run, also without the log: a
        // folder or a file that it may not use stays so until somebody else acts.
        if (error.kind() == ErrorKind::PermissionDenied) {
            std::fprintf(stderr, "Failed to start ipc%s server at path %s: %s\n", postfix.c_str(),
                         path.c_str(), error.message().c_str());
        }
        return error;
    };

    auto address = unix_address(path, "data provided contains a nul byte");
    if (!address.ok())
        co_return fail(std::move(address).error());
    Result<void> folder = taken.ok() ? check_socket_folder(path) : taken;
    if (!folder.ok())
        co_return fail(std::move(folder).error());
    if (co_await running_copy_owns_socket(postfix, path))
        co_return fail(Error::from_errno(EADDRINUSE));
    if (auto names = check_names_are_replaceable(path); !names.ok())
        co_return fail(std::move(names).error());
    auto fd = bind_in_place(path);
    if (!fd.ok())
        co_return fail(std::move(fd).error());
    IpcAcceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), *fd, ec);
    if (ec) {
        ::close(*fd);
        co_return fail(Error::from_errno(ec.value()));
    }
    acceptor.non_blocking(true, ec);

    QLOG_INFO("Started ipc{} server at path: {}", postfix, path);
    write_ipc_pid_file(path);
    co_return std::move(acceptor);
}

awaitable<Result<void>> serve_ipc_accept_loop(std::string postfix, IpcMessageHandler handler) {
    auto listener = co_await open_ipc_listener(postfix);
    if (!listener.ok())
        co_return std::move(listener).error();
    IpcAcceptor& acceptor = *listener;
    const auto executor = co_await asio::this_coro::executor;
    // Not in the coroutine's frame: there g++ 12 takes the frame's release for a mismatched
    // delete (a false -Wmismatched-new-delete).
    const auto admission = std::make_unique<Admission>(executor, postfix, std::move(handler));
    QLOG_INFO("ipc{} serves {}", postfix, admission->rule().summary());
    asio::steady_timer pause(executor);
    for (;;) {
        // accept4 makes the descriptor close-on-exec as it is created, so no child process
        // started meanwhile can inherit it.
        const int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admission->accepted(fd);
            // The connections first: while accept4 succeeds the loop would otherwise never let
            // the thread go, and a flood of connections would stall every served client.
            co_await asio::post(executor, qel_common::io::kAwaitInPlace);
            continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            auto [ec] = co_await acceptor.async_wait(IpcAcceptor::wait_read, kAwait);
            if (!ec)
                continue;
            error = ec.value();
        }
        admission->accept_failed(error);
        // A full descriptor table stays full for a while: do not spin on it.
        pause.expires_after(kAcceptErrorPause);
        co_await pause.async_wait(kAwait);
    }
}

Result<void> serve_ipc(const std::string& postfix, IpcMessageHandler handler) {
    std::optional<asio::io_context> runtime;
    try {
        runtime.emplace(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
    const MainQueueService main_queue(*runtime);
    Result<void> result;
    asio::co_spawn(*runtime, serve_ipc_accept_loop(postfix, std::move(handler)),
                   [&](std::exception_ptr failure, Result<void> outcome) {
                       result = failure
                                    ? Result<void>(Error(ErrorKind::Other, "accept loop failed"))
                                    : std::move(outcome);
                       runtime->stop();
                   });
    runtime->run();
    return result;
}

}  // namespace libkorvel::ipc
