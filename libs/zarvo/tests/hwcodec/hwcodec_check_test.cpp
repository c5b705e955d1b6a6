// The hardware-codec check: when a request starts it, how the watch polls, kills and reports the
// child, and the texts of its log lines. The watch runs small scripts in place of the service's
// own executable, with its sleeps recorded and shortened.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "qel_common/src/config/option_layers.h"
#include "testsupport/config_scope.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_home.h"
#include "zarvo/src/hwcodec/hwcodec_check.h"

namespace zarvo::common::hwcodec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel::testing::ConfigScope;
using korvel::testing::LogCapture;
using korvel::testing::read_file;
using korvel::testing::set_layer;
using korvel::testing::write_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr const char* kTarget = "zarvo::common::hwcodec";

// A folder of executable scripts, removed afterwards.
class Scripts {
  public:
    Scripts() {
        char pattern[] = "/tmp/hwcodec_check_XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~Scripts() { fs::remove_all(folder_); }
    fs::path add(const std::string& name, const std::string& body) const {
        const fs::path path = folder_ / name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    const fs::path& folder() const { return folder_; }

  private:
    fs::path folder_;
};

// Until the process has ended and waits to be reaped (or 10 seconds pass).
void wait_until_ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z')) {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The watch's view of the system: the script as the executable, sleeps recorded and made twenty
// times shorter, kills recorded.
struct Watch {
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<pid_t> kills;

    CheckEnvironment environment(std::optional<fs::path> executable) {
        CheckEnvironment env = CheckEnvironment::system();
        env.executable_path = [executable] { return executable; };
        env.sleep = [this](std::chrono::nanoseconds duration) {
            pid_t killed = -1;
            {
                std::lock_guard lock(mutex);
                sleeps.push_back(duration);
                if (!kills.empty()) {
                    killed = kills.back();
                }
            }
            std::this_thread::sleep_for(duration / 20);
            // The pause after a kill is meant to let the child end; a loaded machine may take
            // longer than the real 30 ms.
            if (killed > 0) {
                wait_until_ended(killed);
            }
        };
        auto real_kill = env.kill;
        env.kill = [this, real_kill](ChildProcess& child) {
            {
                std::lock_guard lock(mutex);
                kills.push_back(child.pid());
            }
            return real_kill(child);
        };
        return env;
    }
    // The polls before the pause, each a second long, and whether the pause of 30 ms closes them.
    size_t polls() const {
        size_t n = 0;
        while (n < sleeps.size() && sleeps[n] == 1s) {
            ++n;
        }
        return n;
    }
    bool ends_with_kill_pause() const {
        return !sleeps.empty() && sleeps.back() == 30ms && polls() + 1 == sleeps.size();
    }
};

std::vector<std::string> watch_messages(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.target, kTarget) << record.message;
        out.push_back(record.message);
    }
    return out;
}

TEST(HwcodecWatch, AChildThatEndsByItselfIsReportedWithoutAKill) {
    struct Case {
        const char* name;
        const char* body;
        const char* status;
    };
    const Case cases[] = {
        {"code_0_after_a_moment", "sleep 0.3\nexit 0", "exit status: 0"},
        {"code_3", "exit 3", "exit status: 3"},
        {"own_signal", "kill -TERM $$\nsleep 5", "signal: 15 (SIGTERM)"},
    };
    for (const Case& c : cases) {
        Scripts scripts;
        Watch watch;
        LogCapture log;
        run_hwcodec_check(watch.environment(scripts.add("child", c.body)));
        EXPECT_THAT(watch_messages(log),
                    ElementsAre(std::string("Check hwcodec config, exit with: ") + c.status))
            << c.name;
        EXPECT_TRUE(watch.kills.empty()) << c.name;
        EXPECT_GE(watch.polls(), 1u) << c.name;
        EXPECT_LT(watch.polls(), 30u) << c.name;
        EXPECT_TRUE(watch.ends_with_kill_pause()) << c.name;
    }
}

TEST(HwcodecWatch, AChildStillRunningAfterTheThirtiethPollIsKilled) {
    Scripts scripts;
    Watch watch;
    LogCapture log;
    run_hwcodec_check(watch.environment(scripts.add("child", "exec sleep 600")));
    EXPECT_THAT(watch_messages(log),
                ElementsAre("Check hwcodec config, exit with: signal: 9 (SIGKILL)"));
    EXPECT_EQ(watch.kills.size(), 1u);
    EXPECT_EQ(watch.polls(), 30u);
    EXPECT_TRUE(watch.ends_with_kill_pause());
}

TEST(HwcodecWatch, TheChildGetsTheCheckArgumentAndOnlyTheStandardStreams) {
    Scripts scripts;
    // Opened without close-on-exec, as a library might: still not the child's.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    const fs::path seen = scripts.folder() / "seen";
    const fs::path child =
        scripts.add("child", "if [ -e /proc/$$/fd/" + std::to_string(stray) +
                                 " ]; then fd=inherited; else fd=closed; fi\n"
                                 "printf '%s|%s|%s|%s' \"$#\" \"$1\" \"$fd\" \"$HOME\" > " +
                                 seen.native());
    Watch watch;
    LogCapture log;
    run_hwcodec_check(watch.environment(child));
    ::close(stray);
    // The environment is the parent's: its HOME is the child's.
    const char* home = ::getenv("HOME");
    EXPECT_EQ(read_file(seen),
              std::string("1|--check-hwcodec-config|closed|") + (home != nullptr ? home : ""));
}

// Whether the process runs: gone from the table, or ended and waiting for its new parent to reap
// it, both count as ended.
bool process_runs(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end_of_name = stat.rfind(") ");
    if (end_of_name == std::string::npos || end_of_name + 2 >= stat.size())
        return false;
    const char state = stat[end_of_name + 2];
    return state != 'Z' && state != 'X';
}

// A service that exits while the watch runs (a Close during the check) must take its copy with it.
TEST(HwcodecChild, EndsWithTheProcessThatStartedIt) {
    Scripts scripts;
    const fs::path child = scripts.add("child", "exec sleep 600");
    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        auto started = ChildProcess::spawn(child, {});
        const pid_t pid = started.ok() ? started->pid() : -1;
        (void)!::write(channel[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(channel[1]);
    pid_t pid = -1;
    ASSERT_EQ(::read(channel[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(channel[0]);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);

    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (process_runs(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const bool still_runs = process_runs(pid);
    if (still_runs)
        ::kill(pid, SIGKILL);
    EXPECT_FALSE(still_runs) << "the copy outlived the process that started it";
}

TEST(HwcodecWatch, NoPathOrAFailedStartEndsSilently) {
    Scripts scripts;
    const fs::path not_executable = scripts.folder() / "plain";
    write_file(not_executable, "#!/bin/sh\nexit 0\n");
    const std::optional<fs::path> paths[] = {
        std::nullopt, fs::path("/"), fs::path(scripts.folder() / "missing"), not_executable};
    for (const auto& path : paths) {
        Watch watch;
        LogCapture log;
        run_hwcodec_check(watch.environment(path));
        EXPECT_TRUE(log.records().empty()) << path.value_or("<none>");
        EXPECT_TRUE(watch.sleeps.empty()) << path.value_or("<none>");
    }
}

TEST(HwcodecWatch, AFailedKillIsLoggedAndTheWatchWaitsForTheEnd) {
    Scripts scripts;
    Watch watch;
    CheckEnvironment env = watch.environment(scripts.add("child", "exec sleep 600"));
    std::atomic<pid_t> child_pid{-1};
    env.kill = [&](ChildProcess& child) -> qel_common::Result<void> {
        child_pid = child.pid();
        return qel_common::Error::from_errno(EPERM);
    };
    LogCapture log;
    // Someone else ends the child once the watch has started its unlimited wait.
    std::thread ender([&] {
        while (!log.contains("let's really wait")) {
            std::this_thread::sleep_for(5ms);
        }
        ::kill(child_pid, SIGKILL);
    });
    run_hwcodec_check(env);
    ender.join();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, qel_common::log::Level::Debug);
    EXPECT_THAT(records[0].message,
                MatchesRegex("Os \\{ code: 1, kind: PermissionDenied, message: \"Operation not "
                             "permitted\" \\}, zarvo::common::hwcodec:.*hwcodec_check\\.cpp:"
                             "[0-9]+:[0-9]+"));
    EXPECT_EQ(records[1].message, "Check hwcodec config, status not ready yet, let's really wait");
    EXPECT_EQ(records[2].message,
              "Check hwcodec config, wait result: Ok(ExitStatus(unix_wait_status(9)))");
    for (const auto& record : records) {
        EXPECT_EQ(record.target, kTarget);
    }
}

TEST(HwcodecWatch, AChildReapedElsewhereIsNeverSignalled) {
    Scripts scripts;
    Watch watch;
    CheckEnvironment env = watch.environment(scripts.add("child", "exit 0"));
    // The first sleep reaps the child behind the watch's back, as a handler of SIGCHLD might.
    auto sleep = env.sleep;
    env.sleep = [sleep, reaped = false](std::chrono::nanoseconds duration) mutable {
        if (!reaped) {
            reaped = true;
            int status = 0;
            ::waitpid(-1, &status, 0);
        }
        sleep(duration);
    };
    LogCapture log;
    run_hwcodec_check(env);
    EXPECT_TRUE(watch.kills.empty());
    EXPECT_EQ(watch.polls(), 1u);
    EXPECT_TRUE(watch.ends_with_kill_pause());
    EXPECT_THAT(watch_messages(log),
                ElementsAre("Check hwcodec config, error attempting to wait: No child processes "
                            "(os error 10)"));
}

TEST(HwcodecWatch, ExitStatusTexts) {
    struct Case {
        int raw;
        const char* text;
    };
    const Case cases[] = {
        {0, "exit status: 0"},
        {1 << 8, "exit status: 1"},
        {255 << 8, "exit status: 255"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGHUP, "signal: 1 (SIGHUP)"},
        {SIGSYS, "signal: 31 (SIGSYS)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
        {34, "signal: 34"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exit_status_text(c.raw), c.text) << c.raw;
    }
}

TEST(HwcodecWatch, WaitResultTexts) {
    EXPECT_EQ(wait_result_text(0), "Ok(ExitStatus(unix_wait_status(0)))");
    EXPECT_EQ(wait_result_text(256), "Ok(ExitStatus(unix_wait_status(256)))");
    EXPECT_EQ(wait_result_text(qel_common::Error::from_errno(ECHILD)),
              "Err(Os { code: 10, kind: Uncategorized, message: \"No child processes\" })");
}

// The guard in front of the watch, with the start recorded instead of a thread.
class HwcodecGuard : public ::testing::Test {
  protected:
    void set_enable_option(std::optional<std::string> value) {
        qel_common::StringMap entries;
        if (value) {
            entries["enable-hwcodec"] = *value;
        }
        set_layer(qel_common::config::override_settings_map(), entries);
    }

    ConfigScope scope_;
    bool record_ready_ = false;
    std::atomic<int> starts_{0};
    HwcodecCheckGuard guard_{[this] { return record_ready_; }, [this] { ++starts_; }};
};

TEST_F(HwcodecGuard, OnlyExactlyNSwitchesTheCheckOff) {
    struct Case {
        std::optional<std::string> value;
        bool starts;
    };
    const Case cases[] = {{"N", false}, {"n", true}, {"No", true},
                          {"", true},   {"Y", true}, {std::nullopt, true}};
    for (const Case& c : cases) {
        HwcodecCheckGuard guard([] { return false; }, [this] { ++starts_; });
        starts_ = 0;
        set_enable_option(c.value);
        guard.check();
        EXPECT_EQ(starts_ == 1, c.starts) << c.value.value_or("<unset>");
    }
}

TEST_F(HwcodecGuard, TheOptionAndTheRecordLeaveTheGuardFree) {
    set_enable_option("N");
    guard_.check();
    EXPECT_EQ(starts_, 0);
    set_enable_option(std::nullopt);
    record_ready_ = true;
    guard_.check();
    EXPECT_EQ(starts_, 0);
    record_ready_ = false;
    guard_.check();
    EXPECT_EQ(starts_, 1);
}

TEST_F(HwcodecGuard, OnlyTheFirstRequestStartsTheWatchEvenWhenRequestsRace) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([this] { guard_.check(); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    guard_.check();
    EXPECT_EQ(starts_, 1);
}

TEST(HwcodecCheckStart, OnlyTheCheckArgumentFirstMarksTheCopy) {
    using Args = std::vector<std::string>;
    EXPECT_TRUE(is_hwcodec_check_start(Args{"service", "--check-hwcodec-config"}));
    EXPECT_TRUE(is_hwcodec_check_start(Args{"service", "--check-hwcodec-config", "x"}));
    EXPECT_FALSE(is_hwcodec_check_start(Args{"service"}));
    EXPECT_FALSE(is_hwcodec_check_start(Args{}));
    EXPECT_FALSE(is_hwcodec_check_start(Args{"service", "--server"}));
    EXPECT_FALSE(is_hwcodec_check_start(Args{"service", "--check-hwcodec-config=1"}));
    EXPECT_FALSE(is_hwcodec_check_start(Args{"service", "--server", "--check-hwcodec-config"}));
}

}  // namespace
}  // namespace zarvo::common::hwcodec
