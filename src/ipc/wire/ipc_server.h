#pragma once
// The IPC server: a single-threaded runtime on the calling thread, the listening unix-domain
// socket at ipc_socket_path(postfix) with its pid file beside it, and the accept loop that gives
// every connection its own task.
//
// A socket file left by an earlier process is kept only when the pid file names a live process
// of this program that accepts on it as root or as this process's user; the bind then fails and
// this process gives way. A service running as root makes the socket folder its own first; one
// that is not root uses only a folder of its own or of root's, and in root's folder only names
// that hold nothing of anybody else's. The socket and the pid file are made under temporary names
// and renamed into place, a directory at their names swapped out. The socket folder, the socket
// and the pid file are never reached through a symbolic link, and every descriptor is
// close-on-exec.
// A connection from a peer that the rule of peer_check.h does not admit is closed at once and
// logged at warn level, within a bound of lines per second.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "osapi/src/clock/clock.h"
#include "qel_common/src/result.h"
#include "src/ipc/wire/ipc_connection_loop.h"

namespace libkorvel::ipc {

using IpcAcceptor = boost::asio::local::stream_protocol::acceptor;

// Builds the runtime and serves until the process ends, every message handed to the handler;
// returns only with the error of opening the listener. A runtime that cannot be built is fatal.
qel_common::Result<void> serve_ipc(const std::string& postfix, IpcMessageHandler handler);

// Opens the listener and accepts for ever, each connection served by its own task on the same
// runtime; an accept error is logged and the next accept follows after 100 ms. After each
// accepted socket the loop lets the connections run what is ready for them, so that a flood of
// connections cannot hold the thread.
boost::asio::awaitable<qel_common::Result<void>> serve_ipc_accept_loop(std::string postfix,
                                                                       IpcMessageHandler handler);

// Binds and listens with a backlog of 1024 at the socket path, replacing a stale socket file in
// one step (the path is never free), and writes the pid file. Fails with "address in use" while a
// running copy owns the socket.
boost::asio::awaitable<qel_common::Result<IpcAcceptor>> open_ipc_listener(std::string postfix);

// Whether the pid file names a live process of this program's name that accepts a connection on
// the socket within 1000 ms.
boost::asio::awaitable<bool> running_copy_owns_socket(std::string postfix, std::string path);

// How many refusal lines the accept loop writes in a second at most, so that a flood of refused
// connections costs the log a few kilobytes a second. Refusals beyond it are counted, and the
// count logged in one line once the second is over.
inline constexpr uint64_t kRefusalLinesPerSecond = 20;
// The same for the lines of accept errors. Such an error (a full descriptor table) lasts, and the
// loop tries again ten times a second: one line a second says what it is.
inline constexpr uint64_t kAcceptErrorLinesPerSecond = 1;

// How many connections a user who is neither root nor the service's own may hold open at once.
// Such a user passes by the application's group, which the set-group-ID GUI gives to whoever runs
// it: without a bound any user could hold every descriptor the service has. A GUI holds a few
// (its window, the connection manager, a tray helper, each with a connection or two); 32 leaves
// room for several of them in one user's sessions, and a thousand such users stay far within a
// daemon's descriptor limit. A connection beyond it is refused like one that the rule does not
// admit.
inline constexpr size_t kConnectionsPerUser = 32;

// A bound on lines of one kind: at most `per_second` in a second. A second starts with the first
// line after the last one ended.
class LineBound {
  public:
    using Instant = osapi::clock::Instant;
    explicit LineBound(uint64_t per_second) : per_second_(per_second) {}
    // Whether the line at `now` is written; one that is not is counted.
    bool admit(Instant now);
    // The lines counted in seconds that are over by `now`; 0 from then on.
    uint64_t take_left_out(Instant now);
    // Whether lines are being counted in the second under way, and when it ends.
    bool counting() const { return left_out_ > 0; }
    Instant second_end() const;

  private:
    void close_second_if_over(Instant now);

    uint64_t per_second_;
    std::optional<Instant> start_;
    uint64_t lines_ = 0;
    uint64_t left_out_ = 0;
    uint64_t closed_left_out_ = 0;
};

// The pid file's number: an optional "+", then decimal digits only; none for anything else or 0.
std::optional<uint64_t> parse_ipc_pid(std::string_view text);

// <path>.pid holding this process's ID, mode 0644, written under a temporary name and renamed
// over whatever is at the name; failures are ignored.
void write_ipc_pid_file(const std::string& path);

}  // namespace libkorvel::ipc
