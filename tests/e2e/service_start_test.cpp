// The real service binary: start-up lines, pid file, descriptors, and a second copy that gives
// way to the first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "testsupport/custom_config_signer.h"
#include "testsupport/frame_client.h"
#include "testsupport/service_process.h"
#include "testsupport/temp_home.h"

namespace {

namespace fs = std::filesystem;
using korvel::testing::FrameClient;
using korvel::testing::read_file;
using korvel::testing::ServiceBundle;
using korvel::testing::ServiceProcess;
using korvel::testing::TempHome;

// The current log file of a service started with this home, whatever the application is named.
fs::path current_log(const fs::path& home) {
    std::error_code ec;
    for (const auto& app : fs::directory_iterator(home / "Library/Logs", ec)) {
        const fs::path file = app.path() / "service/service_rCURRENT.log";
        if (fs::exists(file))
            return file;
    }
    return {};
}

fs::path wait_for_log(const fs::path& home) {
    for (int i = 0; i < 2000; ++i) {
        if (auto file = current_log(home); !file.empty())
            return file;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

// The socket path from the "Started" line.
std::string started_path(const fs::path& log) {
    const std::string marker = "Started ipc_service server at path: ";
    if (!korvel::testing::wait_for_text(log, marker))
        return {};
    const std::string text = read_file(log);
    const size_t at = text.find(marker) + marker.size();
    return text.substr(at, text.find('\n', at) - at);
}

class ServiceStartTest : public ::testing::Test {
  protected:
    ServiceStartTest() {
        // The service's own application name, so its socket folder is not shared with others.
        app_name_ = "korvel-start-" + std::to_string(::getpid());
        korvel::testing::write_custom_config(
            bundle_.executable_folder(),
            korvel::testing::sign_custom_config("{\"app-name\":\"" + app_name_ + "\"}"));
    }
    ~ServiceStartTest() override {
        if (!socket_path_.empty()) {
            std::error_code ec;
            fs::remove_all(fs::path(socket_path_).parent_path(), ec);
        }
    }

    ServiceBundle bundle_;
    std::string app_name_;
    std::string socket_path_;
};

TEST_F(ServiceStartTest, SecondInstanceGivesWayWhileTheFirstServes) {
    TempHome first_home;
    ServiceProcess first(bundle_.executable(), first_home.path());
    const fs::path first_log = wait_for_log(first_home.path());
    ASSERT_FALSE(first_log.empty()) << first.standard_error();
    socket_path_ = started_path(first_log);
    ASSERT_FALSE(socket_path_.empty()) << read_file(first_log);
    // The signed custom configuration named the application before any path was formed.
    EXPECT_EQ(socket_path_, "/tmp/" + app_name_ + "/ipc_service");
    EXPECT_EQ(first_log,
              first_home.path() / "Library/Logs" / app_name_ / "service/service_rCURRENT.log");

    // The first line: the user name, in the record format.
    const std::string text = read_file(first_log);
    const std::regex username_line(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[src/platform/macos/[a-z_]+\.cpp:\d+\] Username: \S+\n)");
    EXPECT_TRUE(std::regex_search(text, username_line)) << text;

    ASSERT_TRUE(korvel::testing::wait_for_text(socket_path_ + ".pid", std::to_string(first.pid())));
    EXPECT_EQ(read_file(socket_path_ + ".pid"), std::to_string(first.pid()));
    struct stat info {};
    ASSERT_EQ(::stat(socket_path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u);

    // Only standard input, output and error would survive an exec.
    EXPECT_EQ(korvel::testing::inheritable_descriptors(first.pid()), std::vector<int>{});
    {
        FrameClient client(socket_path_);
        ASSERT_TRUE(client.connected());
        for (int i = 0; i < 100 && korvel::testing::inheritable_descriptors(first.pid()).empty();
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(korvel::testing::inheritable_descriptors(first.pid()), std::vector<int>{});
    }

    // A second copy with a home of its own: same socket, so it logs both lines and ends with 0.
    TempHome second_home;
    ServiceProcess second(bundle_.executable(), second_home.path());
    EXPECT_EQ(second.wait_for_exit(std::chrono::seconds(20)), 0);
    const std::string second_text = read_file(current_log(second_home.path()));
    const std::string reason = "Address already in use (os error 98)";
    EXPECT_NE(second_text.find("] ERROR [src/ipc/wire/ipc_server.cpp:"), std::string::npos)
        << second_text;
    EXPECT_NE(second_text.find("Failed to start ipc_service server at path " + socket_path_ + ": " +
                               reason),
              std::string::npos)
        << second_text;
    EXPECT_NE(second_text.find("Failed to start ipc_service: " + reason), std::string::npos);

    // The first still owns the socket and its pid file.
    EXPECT_TRUE(first.running());
    EXPECT_EQ(read_file(socket_path_ + ".pid"), std::to_string(first.pid()));
    FrameClient client(socket_path_);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send_frame("{\"t\":\"Options\"}"));
}

}  // namespace
