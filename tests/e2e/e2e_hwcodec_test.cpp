// The hardware-codec record and its check against the real service: a reported record is
// stored, written to the "_hwcodec" file and served until the process ends; a check request
// starts one copy of the service's own executable with "--check-hwcodec-config", which gives
// way to the running service, and the service goes on answering while it watches the copy.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/isolated_service.h"
#include "testsupport/temp_home.h"

namespace korvel::e2e {
namespace {

namespace fs = std::filesystem;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::read_file;
using korvel::testing::request;
using korvel::testing::write_file;
using namespace std::chrono_literals;

constexpr const char* kQuery = R"({"t":"HwCodecConfig"})";
constexpr const char* kNoRecord = R"({"t":"HwCodecConfig","c":null})";
constexpr const char* kCheck = R"({"t":"CheckHwcodec"})";
constexpr const char* kReport =
    R"({"t":"HwCodecConfig","c":"{\"signature\":7,\"ram_encode\":[{\"name\":\"hevc_vt\",)"
    R"(\"format\":\"H265\",\"priority\":1,\"hwdevice\":\"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\",)"
    R"(\"extra\":1}],\"ram_decode\":[]}"})";
constexpr const char* kReported =
    R"({"t":"HwCodecConfig","c":"{\"signature\":7,\"ram_encode\":[{\"name\":\"hevc_vt\",)"
    R"(\"format\":\"H265\",\"priority\":1,\"hwdevice\":\"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"}],)"
    R"(\"ram_decode\":[]}"})";
constexpr const char* kStoredFile =
    "config = '''\n"
    "{\n"
    "  \"signature\": 7,\n"
    "  \"ram_encode\": [\n"
    "    {\n"
    "      \"name\": \"hevc_vt\",\n"
    "      \"format\": \"H265\",\n"
    "      \"priority\": 1,\n"
    "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
    "    }\n"
    "  ],\n"
    "  \"ram_decode\": []\n"
    "}'''\n";

constexpr const char* kCopyGaveWay =
    "Failed to start ipc_service: the hardware-codec check leaves the socket to the service";
constexpr const char* kCopyEnded = "Check hwcodec config, exit with: exit status: 0";
// Longer than the first poll of the watch, a second after the start.
constexpr auto kWatchSettles = 1500ms;

std::string ask(FrameClient& client, const std::string& text) {
    return request(client, text).value_or("<no reply>");
}

TEST(HwcodecService, ACheckStartsOneCopyThatGivesWayWhileTheServiceAnswers) {
    IsolatedService service;
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    ASSERT_TRUE(client->send_frame(kCheck));
    // The watch sleeps on its own thread: requests are answered at once.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ask(*client, R"({"t":"NatType"})"), R"({"t":"NatType","c":0})");
    }
    ASSERT_TRUE(service.wait_for_log(kCopyEnded)) << service.log_text();
    EXPECT_EQ(service.log_count(kCopyGaveWay), 1u) << service.log_text();
    EXPECT_EQ(service.log_count("SIGKILL"), 0u);

    // The copy left the socket and its pid file to the service.
    EXPECT_EQ(read_file(service.socket_path() + ".pid"), std::to_string(service.pid()));
    auto other = service.connect(2s);
    ASSERT_TRUE(other);
    EXPECT_EQ(ask(*other, kQuery), kNoRecord) << "the copy reports nothing here";

    // Later requests, after the check ended, start nothing.
    ASSERT_TRUE(client->send_frame(kCheck));
    ASSERT_TRUE(other->send_frame(kCheck));
    std::this_thread::sleep_for(kWatchSettles);
    EXPECT_EQ(service.log_count(kCopyGaveWay), 1u);
    EXPECT_EQ(service.log_count("Check hwcodec config"), 1u);
}

// The copy logs while the service holds its current file open: the service's own later lines
// must still land in the file of that name, and no file is moved aside.
TEST(HwcodecService, TheCopyLeavesTheServicesCurrentLogFileInPlace) {
    IsolatedService service;
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    ASSERT_TRUE(client->send_frame(kCheck));
    ASSERT_TRUE(service.wait_for_log(kCopyEnded)) << service.log_text();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(service.log_folder()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"service_rCURRENT.log"});
    const std::string current = read_file(service.log_folder() / "service_rCURRENT.log");
    EXPECT_NE(current.find("Username: "), std::string::npos) << current;
    EXPECT_NE(current.find(kCopyGaveWay), std::string::npos) << current;
    EXPECT_NE(current.find(kCopyEnded), std::string::npos) << current;
}

TEST(HwcodecService, OptionNKeepsTheCheckForALaterRequest) {
    IsolatedService service;
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    ASSERT_EQ(ask(*client, R"({"t":"Options","c":{"enable-hwcodec":"N"}})"),
              R"({"t":"Options","c":null})");
    ASSERT_TRUE(client->send_frame(kCheck));
    std::this_thread::sleep_for(kWatchSettles);
    EXPECT_EQ(service.log_count("Check hwcodec config"), 0u);
    EXPECT_EQ(service.log_count(kCopyGaveWay), 0u);

    ASSERT_EQ(ask(*client, R"({"t":"Options","c":{"enable-hwcodec":"No"}})"),
              R"({"t":"Options","c":null})");
    ASSERT_TRUE(client->send_frame(kCheck));
    EXPECT_TRUE(service.wait_for_log(kCopyEnded)) << service.log_text();
}

TEST(HwcodecService, AReportIsStoredServedAndWrittenButNotReadBackAfterARestart) {
    IsolatedService service;
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    EXPECT_EQ(ask(*client, kQuery), kNoRecord);

    ASSERT_TRUE(client->send_frame(kReport));
    EXPECT_EQ(ask(*client, kQuery), kReported);
    const fs::path file = service.config_file("_hwcodec");
    EXPECT_EQ(read_file(file), kStoredFile);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(service.wait_for_log("set hwcodec config"));

    // With a record present a check starts nothing.
    ASSERT_TRUE(client->send_frame(kCheck));
    std::this_thread::sleep_for(kWatchSettles);
    EXPECT_EQ(service.log_count(kCopyGaveWay), 0u);

    // A text that does not read replaces the record with the default one.
    ASSERT_TRUE(client->send_frame(R"({"t":"HwCodecConfig","c":"null"})"));
    EXPECT_EQ(
        ask(*client, kQuery),
        R"({"t":"HwCodecConfig","c":"{\"signature\":0,\"ram_encode\":[],\"ram_decode\":[]}"})");
    ASSERT_TRUE(client->send_frame(kReport));
    EXPECT_EQ(ask(*client, kQuery), kReported);

    client->close();
    ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
    ASSERT_TRUE(service.wait_exit(10s));
    service.start();
    auto again = service.connect();
    ASSERT_TRUE(again) << service.console_text();
    EXPECT_EQ(ask(*again, kQuery), kNoRecord);
    EXPECT_EQ(read_file(file), kStoredFile);
}

TEST(HwcodecService, AReportDuringTheCheckIsStoredAndTheWatchStillSeesTheEnd) {
    IsolatedService service;
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    ASSERT_TRUE(client->send_frame(kCheck));
    ASSERT_TRUE(client->send_frame(kReport));
    EXPECT_EQ(ask(*client, kQuery), kReported);
    EXPECT_TRUE(service.wait_for_log(kCopyEnded)) << service.log_text();
}

// A socket file with nobody behind it, and a pid file naming no live process.
void leave_stale_socket(const IsolatedService& service) {
    fs::create_directories(fs::path(service.socket_path()).parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, service.socket_path().c_str(), service.socket_path().size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    write_file(service.socket_path() + ".pid", "2147483646");
}

TEST(HwcodecService, TheCheckCopyNeverTakesOverAStaleSocket) {
    IsolatedServiceOptions options;
    options.arguments = {"--check-hwcodec-config"};
    options.start = false;
    IsolatedService copy(options);
    leave_stale_socket(copy);
    copy.start();
    EXPECT_EQ(copy.wait_exit(10s), 0) << copy.console_text();
    EXPECT_TRUE(copy.wait_for_log("Failed to start ipc_service server at path " +
                                  copy.socket_path() +
                                  ": the hardware-codec check leaves the socket to the service"))
        << copy.log_text();
    EXPECT_TRUE(copy.wait_for_log(kCopyGaveWay));
    EXPECT_TRUE(fs::exists(copy.socket_path()));
    EXPECT_EQ(read_file(copy.socket_path() + ".pid"), "2147483646");
}

TEST(HwcodecService, TheCheckCopyBindsNothingWhereNoSocketIs) {
    IsolatedServiceOptions options;
    options.arguments = {"--check-hwcodec-config"};
    IsolatedService copy(options);
    EXPECT_EQ(copy.wait_exit(10s), 0) << copy.console_text();
    EXPECT_FALSE(fs::exists(copy.socket_path()));
    EXPECT_FALSE(fs::exists(copy.socket_path() + ".pid"));
}

}  // namespace
}  // namespace korvel::e2e
