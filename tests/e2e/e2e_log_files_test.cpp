// The service's log files when more than one process writes into its log folder: a second copy
// started beside the running service leaves the service's current file in place, and the role
// of the file's holder ends with the process that had it.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <set>
#include <string>

#include "testsupport/isolated_service.h"
#include "testsupport/temp_home.h"

namespace korvel::e2e {
namespace {

namespace fs = std::filesystem;
using korvel::testing::IsolatedService;
using korvel::testing::read_file;
using korvel::testing::ServiceProcess;
using korvel::testing::wait_for_text;
using namespace std::chrono_literals;

constexpr const char* kGaveWay = "Failed to start ipc_service: ";

std::set<std::string> file_names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

// A line the running service writes when asked: setting a configuration item logs its name.
void make_the_service_log(IsolatedService& service, const std::string& value) {
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    ASSERT_TRUE(
        client->send_frame(R"({"t":"Config","c":["voice-call-input",")" + value + R"("]})"));
    // The reply to a later query shows that the set was handled.
    ASSERT_EQ(korvel::testing::request(*client, R"({"t":"Config","c":["voice-call-input",null]})"),
              R"({"t":"Config","c":["voice-call-input",")" + value + R"("]})");
}

// The same executable, home and application name as the running service.
std::unique_ptr<ServiceProcess> start_second_copy(const IsolatedService& service) {
    const char* path = std::getenv("PATH");
    return std::make_unique<ServiceProcess>(
        service.executable_folder() / "service", service.home(), std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"PATH", service.bin_folder().string() + ":" + (path ? path : "/usr/bin:/bin")}});
}

TEST(LogFiles, ASecondCopyLeavesTheRunningServicesCurrentFileInPlace) {
    IsolatedService service;
    const fs::path current = service.log_folder() / "service_rCURRENT.log";
    ASSERT_TRUE(wait_for_text(current, "Started ipc_service server at path")) << read_file(current);

    auto second = start_second_copy(service);
    EXPECT_EQ(second->wait_for_exit(20s), 0) << second->standard_error();
    ASSERT_TRUE(service.running());

    make_the_service_log(service, "After the second copy");
    EXPECT_TRUE(wait_for_text(current, "voice-call-input updated")) << read_file(current);
    // The second copy's lines went into the same file, after the service's first ones.
    const std::string text = read_file(current);
    EXPECT_LT(text.find("Started ipc_service server at path"), text.find(kGaveWay)) << text;
    EXPECT_LT(text.find(kGaveWay), text.find("voice-call-input updated")) << text;
    EXPECT_EQ(file_names(service.log_folder()), std::set<std::string>{"service_rCURRENT.log"});
}

// However the holder ends, the next start finds the file free, moves it aside and holds the new
// one.
TEST(LogFiles, TheNextStartHoldsTheFileAfterTheServiceWasKilled) {
    IsolatedService service;
    const fs::path current = service.log_folder() / "service_rCURRENT.log";
    ASSERT_TRUE(wait_for_text(current, "Started ipc_service server at path")) << read_file(current);
    ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
    ASSERT_TRUE(service.wait_exit(10s));

    service.start();
    make_the_service_log(service, "After the restart");
    EXPECT_TRUE(wait_for_text(current, "voice-call-input updated")) << read_file(current);
    const std::set<std::string> names = file_names(service.log_folder());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.count("service_rCURRENT.log"), 1u);
    const std::string rotated = read_file(service.log_folder() / *names.begin());
    EXPECT_NE(rotated.find("Started ipc_service server at path"), std::string::npos) << rotated;
    EXPECT_EQ(rotated.find("voice-call-input updated"), std::string::npos) << rotated;
}

}  // namespace
}  // namespace korvel::e2e
