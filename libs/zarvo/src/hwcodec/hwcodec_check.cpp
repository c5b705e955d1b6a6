#include "zarvo/src/hwcodec/hwcodec_check.h"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "osapi/src/process/command_line.h"
#include "osapi/src/process/executable_path.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/log.h"
#include "qel_common/src/source_site.h"
#include "zarvo/src/hwcodec/hwcodec_config.h"

namespace zarvo::common::hwcodec {

constexpr std::string_view LOG_TARGET = "zarvo::common::hwcodec";

using qel_common::Result;

namespace {

struct SignalName {
    int number;
    std::string_view name;
};

// The signals 1 to 31 by their names, in this system's numbering.
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
    {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
    {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
    {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
    {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"},
    {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},
    {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},
    {SIGPROF, "SIGPROF"},     {SIGVTALRM, "SIGVTALRM"}, {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},         {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
};

std::string_view signal_name(int number) {
    if (number < 1 || number > 31) {
        return {};
    }
    for (const SignalName& entry : kSignalNames) {
        if (entry.number == number) {
            return entry.name;
        }
    }
    return {};
}

void start_watch_thread() {
    try {
        std::thread([] { run_hwcodec_check(CheckEnvironment::system()); }).detach();
    } catch (const std::system_error& failure) {
        // The guard is used up all the same: no second start is tried.
        QLOG_ERROR("Check hwcodec config, the watch thread could not start: {}", failure.what());
    }
}

}  // namespace

CheckEnvironment CheckEnvironment::system() {
    return CheckEnvironment{
        ::osapi::process::current_executable_path,
        [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); },
        [](ChildProcess& child) { return child.send_signal(SIGKILL); },
    };
}

std::string exit_status_text(int raw_status) {
    if (WIFEXITED(raw_status)) {
        return fmt::format("exit status: {}", WEXITSTATUS(raw_status));
    }
    if (WIFSIGNALED(raw_status)) {
        const int number = WTERMSIG(raw_status);
        std::string text = fmt::format("signal: {}", number);
        if (const std::string_view name = signal_name(number); !name.empty()) {
            text += fmt::format(" ({})", name);
        }
        if (WCOREDUMP(raw_status)) {
            text += " (core dumped)";
        }
        return text;
    }
    return fmt::format("unrecognised wait status: {} {:#x}", raw_status, raw_status);
}

std::string wait_result_text(const Result<int>& result) {
    if (result.ok()) {
        return fmt::format("Ok(ExitStatus(unix_wait_status({})))", *result);
    }
    return fmt::format("Err({})", qel_common::detailed_os_error(result.error().os_code()));
}

void run_hwcodec_check(const CheckEnvironment& environment) {
    const auto path = environment.executable_path();
    if (!path || !path->has_filename()) {
        return;
    }
    auto started = ChildProcess::spawn(*path, {std::string(kCheckArgument)});
    if (!started.ok()) {
        return;
    }
    ChildProcess& child = *started;

    std::optional<int> status;
    // A child that a wait says is not ours counts as ended; it is never signalled.
    bool not_ours = false;
    for (int poll = 0; poll < kCheckPolls && !status && !not_ours; ++poll) {
        environment.sleep(kPollInterval);
        auto ended = child.try_wait();
        if (ended.ok()) {
            status = *ended;
        } else {
            not_ours = ended.error().os_code() == ECHILD;
        }
    }
    if (!status && !not_ours) {
        const qel_common::SourceSite site = qel_common::SourceSite::current();
        auto killed = environment.kill(child);
        if (!killed.ok()) {
            QLOG_DEBUG("{}, {}:{}:{}:{}", qel_common::detailed_os_error(killed.error().os_code()),
                       LOG_TARGET, site.file_name(), site.line(), site.column());
        }
    }
    environment.sleep(kKillPause);

    if (status) {
        QLOG_INFO("Check hwcodec config, exit with: {}", exit_status_text(*status));
        return;
    }
    auto last = child.try_wait();
    if (!last.ok()) {
        QLOG_ERROR("Check hwcodec config, error attempting to wait: {}", last.error().message());
        return;
    }
    if (*last) {
        QLOG_INFO("Check hwcodec config, exit with: {}", exit_status_text(**last));
        return;
    }
    QLOG_INFO("Check hwcodec config, status not ready yet, let's really wait");
    const Result<int> waited = child.wait();
    QLOG_INFO("Check hwcodec config, wait result: {}", wait_result_text(waited));
}

HwcodecCheckGuard::HwcodecCheckGuard(std::function<bool()> record_ready,
                                     std::function<void()> start)
    : record_ready_(std::move(record_ready)), start_(std::move(start)) {}

void HwcodecCheckGuard::check() {
    if (qel_common::config::option_value("enable-hwcodec") == "N") {
        return;
    }
    if (record_ready_()) {
        return;
    }
    if (used_.exchange(true)) {
        return;
    }
    start_();
}

void check_hwcodec() {
    static HwcodecCheckGuard guard(hwcodec_config_ready, start_watch_thread);
    guard.check();
}

bool is_hwcodec_check_start(const std::vector<std::string>& arguments) {
    return arguments.size() > 1 && arguments[1] == kCheckArgument;
}

bool started_for_hwcodec_check() {
    static const bool value = is_hwcodec_check_start(::osapi::process::command_line_arguments());
    return value;
}

}  // namespace zarvo::common::hwcodec
