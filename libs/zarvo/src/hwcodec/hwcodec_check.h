#pragma once
// The hardware-codec check: on a client's request, at most once per process and only while no
// record is present and the option "enable-hwcodec" is not "N", a copy of the service's own
// executable is started with "--check-hwcodec-config". A detached thread polls it once a second
// for 30 seconds, kills it if it still runs and logs how it ended. The record itself comes back
// separately, as a message over the local socket; nothing is taken from the child's status.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_common/src/result.h"
#include "zarvo/src/hwcodec/child_process.h"

namespace zarvo::common::hwcodec {

inline constexpr std::string_view kCheckArgument = "--check-hwcodec-config";
inline constexpr int kCheckPolls = 30;
inline constexpr std::chrono::nanoseconds kPollInterval = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kKillPause = std::chrono::milliseconds(30);

// What the watch takes from the system. Tests replace it, so that the check runs small scripts
// rather than a copy of the test program and its sleeps are short.
struct CheckEnvironment {
    // The running executable's path; none when the system cannot tell.
    std::function<std::optional<std::filesystem::path>()> executable_path;
    // Sleeps for the whole duration; an interrupted sleep resumes for the rest.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Sends SIGKILL to the child.
    std::function<qel_common::Result<void>(ChildProcess&)> kill;

    static CheckEnvironment system();
};

// The body of the watch thread: start the copy, poll it, kill it when it outlives the polls, and
// log how it ended. Ends silently when there is no executable path or the start fails.
void run_hwcodec_check(const CheckEnvironment& environment);

// How a child ended, from its raw wait status: "exit status: 0", "signal: 9 (SIGKILL)".
std::string exit_status_text(int raw_status);
// A blocking wait's outcome in its detailed form: "Ok(ExitStatus(unix_wait_status(9)))", or
// "Err(Os { ... })".
std::string wait_result_text(const qel_common::Result<int>& result);

// The option and record tests and the once-guard in front of the watch. The option and the
// record are asked first, so a call that stops there leaves the guard free.
class HwcodecCheckGuard {
  public:
    // `record_ready` tells whether a record is present; `start` begins the watch and returns at
    // once; it is called at most once in the guard's life.
    HwcodecCheckGuard(std::function<bool()> record_ready, std::function<void()> start);
    void check();

  private:
    std::function<bool()> record_ready_;
    std::function<void()> start_;
    std::atomic<bool> used_{false};
};

// The process-wide check behind the dispatcher's `CheckHwcodec`; returns at once.
void check_hwcodec();

// Whether the arguments (program path first) are those of the check's copy.
bool is_hwcodec_check_start(const std::vector<std::string>& arguments);
// Whether this process is such a copy. The copy does not serve the socket: it leaves it, and the
// socket file, to the service.
bool started_for_hwcodec_check();

}  // namespace zarvo::common::hwcodec
