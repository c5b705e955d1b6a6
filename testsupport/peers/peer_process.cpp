#include "testsupport/peers/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace korvel::testing {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
            int* stdout_read) {
    int pipe_fds[2] = {-1, -1};
    // Both ends are closed on exec so that other children do not inherit them; a stray copy of the
    // write end would keep the reader from ever seeing the end of the output. The dup2 onto
    // descriptor 1 clears the flag for that copy.
    if (stdout_read && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as input a child cannot wait for, or take, what is typed at the test's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_read)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // The pointers refer to the strings of argv, which must stay unchanged until posix_spawn
    // returns; the list ends with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The path is used as it stands, without a search in PATH. A failure comes back as the return
    // value, not in errno.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or a read would never report the end after the
    // child has exited.
    if (stdout_read) {
        ::close(pipe_fds[1]);
        *stdout_read = pipe_fds[0];
    }
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose. The socket never listens or connects, so closing it leaves
    // nothing behind that would hold the port.
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool loopback_accepts(uint16_t port, const std::string& address) {
    sockaddr_in v4 = loopback(port);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    const bool is_v6 = ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
    if (!is_v6 && ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1)
        return false;
    const int fd = ::socket(is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = is_v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0
                          : ::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
    ::close(fd);
    return ok;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, std::filesystem::path log_file)
    : log_file_(std::move(log_file)) {
    pid_ = spawn(argv, log_file_, &stdout_fd_);
}

PeerProcess::~PeerProcess() {
    stop();
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept {
    *this = std::move(other);
}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    if (this != &other) {
        // The process held so far is ended first, since its pid would be lost by the assignment.
        // In the move constructor the members still have their initial -1 and this does nothing.
        stop();
        // The source is left with -1 in both places, so its destructor neither signals the child
        // nor closes the pipe.
        pid_ = std::exchange(other.pid_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        pending_ = std::move(other.pending_);
        log_file_ = std::move(other.log_file_);
    }
    return *this;
}

bool PeerProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // waitpid gives 0 while the child runs, and its pid once it has ended and been collected.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds wait) {
    // The end is fixed once, so a line that arrives in several pieces does not extend the wait.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // One read can bring more than a line: from "a\nb" the call returns "a" and keeps "b"
        // until its newline arrives.
        if (const size_t newline = pending_.find('\n'); newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdout_fd_ < 0)
            return std::nullopt;
        pollfd p{stdout_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[512];
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        // When the output ends, text without a closing newline stays in pending_ and is not
        // returned.
        if (n <= 0)
            return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

bool PeerProcess::wait_accepting(uint16_t port, std::chrono::milliseconds wait,
                                 const std::string& address) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        if (!running())
            return false;
        if (loopback_accepts(port, address))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void PeerProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // 100 rounds of 10 ms give the child about a second to end by itself.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    // This stands outside the pid check because running() may have collected the child already
    // while the pipe is still open.
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

std::string PeerProcess::log() const {
    std::ifstream in(log_file_);
    std::stringstream text;
    // A missing or empty log gives an empty text, so this can be used while building an error
    // message.
    text << in.rdbuf();
    return text.str();
}

TempFolder::TempFolder() {
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // path.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-peer-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The overload with an error code keeps the destructor from throwing when something cannot be
    // removed.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log_file) {
    pid_t pid = spawn(argv, log_file, nullptr);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // A program ended by a signal has no exit status and gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvel::testing
