// The pieces of the close handling that do not end the test process: which start runs which
// path, the timer sleep, the relaunch command and the terminate stand-in.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "osapi/src/appkit/application.h"
#include "osapi/src/open_command/open_command.h"
#include "src/ipc/dispatch/close_and_relaunch.h"

namespace libkorvel::ipc {
namespace {

struct StartCase {
    std::vector<std::string> arguments;
    bool server;
    bool main_app;
};

TEST(StartKind, SecondArgumentDecides) {
    for (const StartCase& c : {
             StartCase{{"/x/service"}, false, true},
             StartCase{{}, false, true},
             StartCase{{"/x/service", "--server"}, true, false},
             StartCase{{"/x/service", "--server", "more"}, true, false},
             StartCase{{"/x/service", "--x"}, false, false},
             StartCase{{"/x/service", "--"}, false, false},
             StartCase{{"/x/service", "--Server"}, false, false},
             StartCase{{"/x/service", "-s"}, false, true},
             StartCase{{"/x/service", "-"}, false, true},
             StartCase{{"/x/service", ""}, false, true},
             StartCase{{"/x/service", "server"}, false, true},
             StartCase{{"/x/service", "--server "}, false, false},
         }) {
        std::string shown = c.arguments.size() > 1 ? c.arguments[1] : "<none>";
        EXPECT_EQ(is_server_start(c.arguments), c.server) << shown;
        EXPECT_EQ(is_main_app_start(c.arguments), c.main_app) << shown;
    }
}

TEST(RelaunchCommand, OpensANewInstanceOfTheNamedBundle) {
    EXPECT_EQ(relaunch_arguments("korvel"),
              (std::vector<std::string>{"-n", "/Applications/korvel.app"}));
    EXPECT_EQ(relaunch_arguments("My App"),
              (std::vector<std::string>{"-n", "/Applications/My App.app"}));
}

TEST(SleepSeconds, OtherTasksRunDuringTheWait) {
    boost::asio::io_context runtime;
    std::vector<std::string> order;
    auto sleeper = [&]() -> boost::asio::awaitable<void> {
        co_await sleep_seconds(0.05f);
        order.push_back("slept");
    };
    auto other = [&]() -> boost::asio::awaitable<void> {
        order.push_back("other");
        co_return;
    };
    boost::asio::co_spawn(runtime, sleeper(), boost::asio::detached);
    boost::asio::co_spawn(runtime, other(), boost::asio::detached);
    auto start = std::chrono::steady_clock::now();
    runtime.run();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(order, (std::vector<std::string>{"other", "slept"}));
}

void sleep_on_runtime(float seconds) {
    boost::asio::io_context runtime;
    boost::asio::co_spawn(runtime, sleep_seconds(seconds), boost::asio::detached);
    runtime.run();
}

TEST(SleepSecondsDeathTest, NegativeNanAndHugeValuesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(sleep_on_runtime(-1.0f), "cannot convert float seconds");
    EXPECT_DEATH(sleep_on_runtime(std::nanf("")), "cannot convert float seconds");
    EXPECT_DEATH(sleep_on_runtime(1e30f), "cannot convert float seconds");
}

TEST(Terminate, RecordedByTheStandInAndReturns) {
    uint64_t before = ::osapi::appkit::terminate_requests_for_tests();
    ::osapi::appkit::terminate_shared_application();
    EXPECT_EQ(::osapi::appkit::terminate_requests_for_tests(), before + 1);
}

// PATH pointing at a folder of the test's own for the life of the object.
class FakePath {
  public:
    FakePath()
        : folder_(std::filesystem::temp_directory_path() /
                  ("korvel-path-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        const char* old = std::getenv("PATH");
        previous_ = old ? old : "";
        ::setenv("PATH", folder_.c_str(), 1);
    }
    ~FakePath() {
        ::setenv("PATH", previous_.c_str(), 1);
        std::filesystem::remove_all(folder_);
    }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
    std::string previous_;
};

TEST(OpenCommand, StartsTheCommandFromPathWithoutWaiting) {
    FakePath path;
    std::filesystem::path record = path.folder() / "record";
    {
        std::ofstream script(path.folder() / "open");
        script << "#!/bin/sh\n/bin/sleep 0.2\nprintf '%s\\n' \"$@\" > " << record << ".tmp\n"
               << "/bin/ls /proc/self/fd >> " << record << ".tmp\n/bin/mv " << record << ".tmp "
               << record << "\n";
    }
    std::filesystem::permissions(path.folder() / "open", std::filesystem::perms::owner_all);

    // A descriptor opened without close-on-exec, as a careless library might.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto start = std::chrono::steady_clock::now();
    bool started = ::osapi::open_command::spawn_open({"-n", "/Applications/x y.app"});
    ::close(stray);
    ASSERT_TRUE(started);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200))
        << "the caller does not wait for the child";
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "-n");
    EXPECT_EQ(lines[1], "/Applications/x y.app");
    // The listing's own descriptors: the standard streams and the folder it reads.
    for (size_t i = 2; i < lines.size(); ++i)
        EXPECT_LE(std::stoi(lines[i]), 3) << "the child inherited descriptor " << lines[i];
}

TEST(OpenCommand, MissingCommandIsReportedNotFatal) {
    FakePath path;
    EXPECT_FALSE(::osapi::open_command::spawn_open({"-n", "/Applications/x.app"}));
}

}  // namespace
}  // namespace libkorvel::ipc
