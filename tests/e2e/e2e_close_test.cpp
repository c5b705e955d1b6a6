// `Close` ends the real service with status 255: as the main application after removing the
// GUI's socket and relaunching the GUI through "open" (a fake one first on PATH records its
// arguments), as "--server" or with any other "--" argument at once and without a relaunch.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "testsupport/isolated_service.h"
#include "testsupport/temp_home.h"

namespace korvel::e2e {
namespace {

using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::read_file;
using namespace std::chrono_literals;

// A fake "open" that appends one line per start: its arguments and the time it ran.
std::filesystem::path install_fake_open(const IsolatedService& service) {
    std::filesystem::path record = service.bin_folder() / "open-calls";
    std::filesystem::path script = service.bin_folder() / "open";
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$*\" >> '" << record.string() << "'\n";
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return record;
}

// What the fake "open" recorded. The service does not wait for the command it starts and may end
// before the command has written its line, so the line is waited for; a second start, which must
// not happen, would have come with the first.
std::string open_calls(const std::filesystem::path& record) {
    for (int i = 0; i < 1000 && read_file(record).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    return read_file(record);
}

// A socket file where the GUI would listen.
void create_gui_socket(const IsolatedService& service) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = service.gui_socket_path();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(ServiceClose, AsMainAppRemovesTheGuiSocketRelaunchesAndExitsWith255) {
    IsolatedService service;
    auto record = install_fake_open(service);
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    create_gui_socket(service);
    ASSERT_TRUE(std::filesystem::exists(service.gui_socket_path()));

    ASSERT_TRUE(client->send_frame(R"({"t":"Close"})"));
    EXPECT_TRUE(service.wait_for_log("Receive close message"));
    for (int i = 0; i < 100 && std::filesystem::exists(service.gui_socket_path()); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::exists(service.gui_socket_path()));

    // Another client is still served while the relaunch waits.
    auto other = service.connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(request(*other, R"({"t":"NatType"})").value_or(""), R"({"t":"NatType","c":0})");

    EXPECT_EQ(service.wait_exit(10s), 255) << service.console_text();
    EXPECT_TRUE(client->closed_by_peer(1s)) << "no reply to Close";
    EXPECT_EQ(open_calls(record), "-n /Applications/" + service.app_name() + ".app\n");
}

TEST(ServiceClose, ASecondCloseDuringTheWaitDoesNotRelaunchTwice) {
    IsolatedService service;
    auto record = install_fake_open(service);
    auto first = service.connect();
    auto second = service.connect();
    ASSERT_TRUE(first && second) << service.console_text();
    ASSERT_TRUE(first->send_frame(R"({"t":"Close"})"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(second->send_frame(R"({"t":"Close"})"));
    std::this_thread::sleep_for(100ms);
    // The second connection is still served.
    EXPECT_EQ(request(*second, R"({"t":"NatType"})").value_or(""), R"({"t":"NatType","c":0})");
    EXPECT_EQ(service.wait_exit(10s), 255);
    EXPECT_EQ(open_calls(record), "-n /Applications/" + service.app_name() + ".app\n");
    std::string log = service.log_text();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Receive close message", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 2u);
}

TEST(ServiceClose, WithoutAnOpenCommandTheServiceStillEnds) {
    IsolatedServiceOptions options;
    options.environment["PATH"] = "/nonexistent";
    IsolatedService service(options);
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    ASSERT_TRUE(client->send_frame(R"({"t":"Close"})"));
    EXPECT_EQ(service.wait_exit(10s), 255);
}

struct ImmediateCase {
    const char* name;
    std::vector<std::string> arguments;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const ImmediateCase& c, std::ostream* out) {
    *out << c.name;
}

class ServiceCloseImmediate : public ::testing::TestWithParam<ImmediateCase> {};

TEST_P(ServiceCloseImmediate, ExitsAtOnceWithoutRelaunch) {
    IsolatedServiceOptions options;
    options.arguments = GetParam().arguments;
    IsolatedService service(options);
    auto record = install_fake_open(service);
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    create_gui_socket(service);

    ASSERT_TRUE(client->send_frame(R"({"t":"Close"})"));
    EXPECT_EQ(service.wait_exit(10s), 255);
    EXPECT_TRUE(service.log_text().find("Receive close message") != std::string::npos);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_TRUE(std::filesystem::exists(service.gui_socket_path()))
        << "the GUI's socket stays when the service is not the main application";
}

INSTANTIATE_TEST_SUITE_P(Arguments, ServiceCloseImmediate,
                         ::testing::Values(ImmediateCase{"server", {"--server"}},
                                           ImmediateCase{"other_option", {"--x"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceClose, ASingleHyphenArgumentIsTheMainApp) {
    IsolatedServiceOptions options;
    options.arguments = {"-x"};
    IsolatedService service(options);
    auto record = install_fake_open(service);
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    ASSERT_TRUE(client->send_frame(R"({"t":"Close"})"));
    EXPECT_EQ(service.wait_exit(10s), 255);
    EXPECT_EQ(open_calls(record), "-n /Applications/" + service.app_name() + ".app\n");
}

}  // namespace
}  // namespace korvel::e2e
