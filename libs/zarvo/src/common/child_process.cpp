#include "zarvo/src/common/child_process.h"

#include <signal.h>
#include <spawn.h>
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

class SpawnSetup {
  public:
    SpawnSetup() {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        if (ok_ && posix_spawnattr_init(&attributes_) != 0) {
            posix_spawn_file_actions_destroy(&actions_);
            ok_ = false;
        }
    }
    ~SpawnSetup() {
        if (ok_) {
            posix_spawnattr_destroy(&attributes_);
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Nothing but the standard streams crosses into the child, and it starts with no signal
    // blocked and SIGPIPE at its default action (this process ignores it).
    int prepare() {
        if (!ok_) {
            return ENOMEM;
        }
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) {
            return rc;
        }
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        if (int rc = posix_spawnattr_setsigmask(&attributes_, &none); rc != 0) {
            return rc;
        }
        if (int rc = posix_spawnattr_setsigdefault(&attributes_, &defaults); rc != 0) {
            return rc;
        }
        return posix_spawnattr_setflags(&attributes_,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    bool ok_ = false;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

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

    SpawnSetup setup;
    if (int rc = setup.prepare(); rc != 0) {
        return Error::from_errno(rc);
    }
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, texts.front().c_str(), setup.actions(), setup.attributes(),
                             argv.data(), environ);
        rc != 0) {
        return Error::from_errno(rc);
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
