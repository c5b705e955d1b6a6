#include "zarvo/src/hwcodec/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace zarvo::common {

using qel_common::Error;
using qel_common::Result;

namespace {

// The process-handle calls by number: this C library's header for them lacks C linkage.
int open_process_handle(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signal_process_handle(int handle, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0));
}

// waitid on a process handle (P_PIDFD), from Linux 5.4; older kernels reject it with EINVAL.
constexpr idtype_t kByHandle = static_cast<idtype_t>(3);

// The wait status as waitpid would have given it.
int raw_wait_status(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return (info.si_status & 0xff) << 8;
        case CLD_DUMPED:
            return (info.si_status & 0x7f) | 0x80;
        default:
            return info.si_status & 0x7f;
    }
}

// What the child does between fork and exec; only async-signal-safe calls, since the parent has
// other threads whose locks the child's copy of memory may hold. The child ends when the thread
// that started it ends (SIGKILL through PR_SET_PDEATHSIG): a service that exits, on a Close during
// the watch or otherwise, leaves no check running. A parent that died before the death signal was
// armed is seen in getppid(), and the child ends at once. Nothing but the standard streams and the
// error pipe stays open; no signal is blocked and SIGPIPE is at its default action (this process
// ignores it). Returns only when exec failed, with its errno.
[[noreturn]] void run_child(pid_t parent, int error_pipe, const char* path, char* const* argv,
                            char* const* environment) {
    int code = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0 ||
        ::sigaction(SIGPIPE, &standard, nullptr) != 0) {
        code = errno;
    } else if ((error_pipe > 3 &&
                ::syscall(SYS_close_range, 3u, static_cast<unsigned>(error_pipe - 1), 0u) != 0) ||
               ::syscall(SYS_close_range, static_cast<unsigned>(error_pipe + 1), ~0u, 0u) != 0) {
        code = errno;
    } else {
        ::execve(path, argv, environment);
        code = errno;
    }
    while (::write(error_pipe, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The exec's outcome as the child reported it over the pipe: 0 once the pipe closed empty (the
// exec happened), else the errno of the failed step.
int read_start_error(int error_pipe) {
    int code = 0;
    for (;;) {
        const ssize_t n = ::read(error_pipe, &code, sizeof code);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(sizeof code) ? code : 0;
    }
}

// A handle for the child just started, or -1 when the kernel offers none that waitid takes.
int open_handle(pid_t pid, bool& not_ours) {
    const int handle = open_process_handle(pid);
    if (handle < 0) {
        return -1;
    }
    // The probe reaps nothing (WNOWAIT); it shows that the handle's process is our child and
    // that waitid accepts handles on this kernel.
    siginfo_t info{};
    if (waitid(kByHandle, static_cast<id_t>(handle), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return handle;
    }
    not_ours = errno == ECHILD;
    ::close(handle);
    return -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments) {
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(executable.native());
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0)
        return Error::last_os_error();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        run_child(parent, error_pipe[1], texts.front().c_str(), argv.data(), environ);
    const int fork_error = pid < 0 ? errno : 0;
    ::close(error_pipe[1]);
    const int start_error = pid < 0 ? fork_error : read_start_error(error_pipe[0]);
    ::close(error_pipe[0]);
    if (start_error != 0) {
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        return Error::from_errno(start_error);
    }
    bool not_ours = false;
    ChildProcess child(pid, open_handle(pid, not_ours));
    child.gone_ = not_ours;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      handle_(std::exchange(other.handle_, -1)),
      status_(other.status_),
      gone_(other.gone_) {}

ChildProcess::~ChildProcess() {
    if (handle_ >= 0) {
        ::close(handle_);
    }
}

Result<std::optional<int>> ChildProcess::wait_with(int flags) {
    if (status_) {
        return status_;
    }
    if (gone_) {
        return Error::from_errno(ECHILD);
    }
    for (;;) {
        siginfo_t info{};
        const int rc = handle_ >= 0
                           ? waitid(kByHandle, static_cast<id_t>(handle_), &info, WEXITED | flags)
                           : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | flags);
        if (rc != 0) {
            const int code = errno;
            if (code == EINTR) {
                continue;
            }
            if (code == ECHILD) {
                gone_ = true;
            }
            return Error::from_errno(code);
        }
        if (info.si_pid == 0) {
            return std::optional<int>();
        }
        status_ = raw_wait_status(info);
        return status_;
    }
}

Result<std::optional<int>> ChildProcess::try_wait() {
    return wait_with(WNOHANG);
}

Result<int> ChildProcess::wait() {
    auto status = wait_with(0);
    if (!status.ok()) {
        return std::move(status).error();
    }
    return **status;
}

Result<void> ChildProcess::send_signal(int signal) {
    if (status_ || gone_) {
        return Error::from_errno(ESRCH);
    }
    const int rc = handle_ >= 0 ? signal_process_handle(handle_, signal) : ::kill(pid_, signal);
    if (rc != 0) {
        return Error::last_os_error();
    }
    return qel_common::ok_result();
}

}  // namespace zarvo::common
