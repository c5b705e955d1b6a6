// Who may speak to the real service: a client as another user (a throwaway account made for the
// test, so only as root) is refused and can neither read, change nor stop anything, while root,
// the service's own user and any program inside the service's bundle are served. The socket
// folder is sticky, so that user cannot remove the service's socket either.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testsupport/isolated_service.h"
#include "testsupport/throwaway_user.h"

namespace korvel::e2e {
namespace {

namespace fs = std::filesystem;
using korvel::testing::frame_bytes;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::request;
using korvel::testing::ThrowawayUser;
using namespace std::chrono_literals;

// What a client run as another user saw.
enum Outcome : int { kRefused = 0, kAnswered = 1, kNoConnection = 2 };

class ServicePeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user_.available())
            GTEST_SKIP() << user_.why_not();
    }

    // Sends the message as the throwaway user and reports whether it was answered.
    int send_as_other_user(const IsolatedService& service, const std::string& message) {
        const std::string path = service.socket_path();
        return user_.run_as([&] {
            FrameClient client(path);
            if (!client.connected())
                return static_cast<int>(kNoConnection);
            if (!client.send_frame(message))
                return static_cast<int>(kRefused);
            if (client.read_frame(2s))
                return static_cast<int>(kAnswered);
            return static_cast<int>(kRefused);
        });
    }

    ThrowawayUser user_;
};

TEST_F(ServicePeers, AnotherUserIsRefusedAndCanNeitherReadNorChangeNorStopTheService) {
    IsolatedService service;
    auto root = service.connect();
    ASSERT_TRUE(root) << service.console_text();
    ASSERT_TRUE(root->send_frame(R"({"t":"Config","c":["permanent-password","Secret-1"]})"));
    const std::string secret = R"({"t":"Config","c":["permanent-password","Secret-1"]})";
    ASSERT_EQ(request(*root, R"({"t":"Config","c":["permanent-password",null]})"), secret);

    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"read the password", R"({"t":"Config","c":["permanent-password",null]})"},
        {"read the options", R"({"t":"Options"})"},
        {"change the password", R"({"t":"Config","c":["permanent-password","Mine-1"]})"},
        {"change the options", R"({"t":"Options","c":{"stolen":"Y"}})"},
        {"replace the records", R"({"t":"SyncConfig","c":[{"id":"x"},{"options":{"a":"b"}}]})"},
        {"stop the service", R"({"t":"Close"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send_as_other_user(service, c.message), kRefused) << c.name;

    EXPECT_FALSE(service.wait_exit(1500ms)) << "the service still runs after Close";
    EXPECT_EQ(request(*root, R"({"t":"Config","c":["permanent-password",null]})"), secret);
    EXPECT_EQ(request(*root, R"({"t":"Options"})"), R"({"t":"Options","c":{}})");
    EXPECT_EQ(service.log_count("Receive close message"), 0u);
    EXPECT_TRUE(service.wait_for_log("Refused ipc connection from uid " +
                                     std::to_string(user_.uid()) + " pid "))
        << service.log_text();
}

TEST_F(ServicePeers, AProgramInsideTheServicesBundleIsServedAsAnyUser) {
    IsolatedService service;
    ASSERT_TRUE(service.connect()) << service.console_text();
    // The GUI would be such a program; socat copied into the bundle stands in for it.
    const fs::path gui = service.executable_folder() / "gui";
    std::error_code ec;
    fs::copy_file("/usr/bin/socat", gui, ec);
    if (ec)
        GTEST_SKIP() << "no socat to copy: " << ec.message();
    // A bundle is readable by all, as an installed application is.
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(service.executable_folder().parent_path(), readable);
    fs::permissions(service.executable_folder(), readable);
    const fs::path folder = fs::temp_directory_path() / ("korvel-peer-io-" + user_.name());
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    { std::ofstream(folder / "in") << frame_bytes(R"({"t":"Options"})"); }
    fs::permissions(folder / "in", fs::perms::all);
    const std::string command = gui.string() + " -t 2 - UNIX-CONNECT:" + service.socket_path() +
                                " < " + (folder / "in").string() + " > " +
                                (folder / "out").string();
    EXPECT_EQ(user_.run_command_as(command), 0);
    std::ifstream out(folder / "out");
    const std::string reply((std::istreambuf_iterator<char>(out)),
                            std::istreambuf_iterator<char>());
    fs::remove_all(folder);
    EXPECT_EQ(reply, frame_bytes(R"({"t":"Options","c":{}})"));
}

TEST_F(ServicePeers, TheSocketFolderIsStickyAndTheServicesOwnEvenWhenAnotherUserMadeIt) {
    IsolatedServiceOptions options;
    options.start = false;
    IsolatedService service(options);
    const std::string folder = "/tmp/" + service.app_name();
    ASSERT_EQ(user_.run_as([&] { return ::mkdir(folder.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    service.start();
    ASSERT_TRUE(service.connect()) << service.console_text();

    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    // The other user may still create a socket there (the GUI's), but not remove the service's.
    const std::string socket = service.socket_path();
    EXPECT_EQ(user_.run_as([&] { return ::unlink(socket.c_str()) != 0 && errno == EPERM ? 0 : 1; }),
              0);
    EXPECT_TRUE(fs::exists(socket));
    EXPECT_TRUE(service.connect(1s));
}

}  // namespace
}  // namespace korvel::e2e
