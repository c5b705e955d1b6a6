#pragma once
// A child process that inherits only the standard streams (every other descriptor of ours is
// close-on-exec already, and the rest are closed in the child), the environment and the working
// folder. It is killed when the thread that started it ends, and so with this process: it never
// outlives the service.
//
// Its holder never signals a process that is no longer its child: the kernel's process handle
// (pidfd) names exactly this process where the kernel has one, and once the child is reaped, or a
// wait says it is not our child (ECHILD: reaped elsewhere, or SIGCHLD ignored), no signal is
// sent at all, since its ID may already belong to another process.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel_common/src/result.h"

namespace zarvo::common {

class ChildProcess {
  public:
    // Starts the executable with the arguments after the program path.
    static qel_common::Result<ChildProcess> spawn(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Neither kills nor waits; a child still running goes on.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Whether the kernel handle is in use (false: the process ID is used, on older kernels).
    bool has_handle() const { return handle_ >= 0; }

    // Without blocking: the raw wait status once the child has ended (it is then reaped), none
    // while it runs, or the system's error (ECHILD when it is no longer ours to wait for).
    qel_common::Result<std::optional<int>> try_wait();
    // Waits without a time limit: the raw wait status, or the system's error.
    qel_common::Result<int> wait();
    // Sends the signal; after an end was seen, or ECHILD, nothing is sent and ESRCH is returned.
    qel_common::Result<void> send_signal(int signal);

  private:
    ChildProcess(pid_t pid, int handle) : pid_(pid), handle_(handle) {}
    qel_common::Result<std::optional<int>> wait_with(int flags);

    pid_t pid_ = -1;
    int handle_ = -1;
    std::optional<int> status_;
    bool gone_ = false;
};

}  // namespace zarvo::common
