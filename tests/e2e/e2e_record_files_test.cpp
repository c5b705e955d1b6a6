// Record files a user or a crash left in a state the service must survive: a FIFO at a record
// path, temporary files of copies killed during a store, and a record file that cannot be read.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <filesystem>
#include <thread>

#include "testsupport/isolated_service.h"
#include "testsupport/service_process.h"
#include "testsupport/temp_home.h"

namespace korvel::e2e {
namespace {

namespace fs = std::filesystem;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::read_file;
using korvel::testing::request;
using korvel::testing::write_file;
using namespace std::chrono_literals;

IsolatedServiceOptions not_started() {
    IsolatedServiceOptions options;
    options.start = false;
    return options;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ServiceRecordFiles, AFifoAtARecordPathDoesNotKeepTheServiceFromAnswering) {
    IsolatedService service(not_started());
    fs::create_directories(service.config_folder());
    for (const char* suffix : {"", "2", "_local"})
        ASSERT_EQ(mkfifo(service.config_file(suffix).c_str(), 0600), 0);
    service.start();
    // Opening a FIFO for reading blocks until a writer comes, which none does here: a service that
    // opened one would never answer. The limits only have to outlast a slow start under a
    // sanitizer on a loaded machine.
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    // Each query reads a record whose file is a FIFO.
    for (const char* query : {R"({"t":"Config","c":["permanent-password",null]})",
                              R"({"t":"Options"})", R"({"t":"SystemInfo"})"}) {
        EXPECT_TRUE(request(*client, query, 10s)) << query;
    }
}

TEST(ServiceRecordFiles, NoTemporaryFileIsLeftAfterAStartThatFollowsKills) {
    IsolatedService service;
    const RE2 temporary(R"(.*\.\d+_\d+_\d+)");
    for (int round = 0; round < 5; ++round) {
        auto client = service.connect();
        ASSERT_TRUE(client) << service.console_text();
        // Stores in flight when the kill lands.
        for (int i = 0; i < 200; ++i) {
            client->send_frame(R"({"t":"Options","c":{"k":")" + std::to_string(round * 1000 + i) +
                               "\"}}");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        ::kill(service.pid(), SIGKILL);
        ASSERT_TRUE(service.wait_exit(5s));
        service.start();
    }
    ::kill(service.pid(), SIGKILL);
    ASSERT_TRUE(service.wait_exit(5s));
    // Whatever the kills left, and one left for certain by a copy that is gone.
    write_file(
        service.config_folder() /
            (service.app_name() + "2." +
             std::to_string(korvel::testing::pid_of_an_ended_process()) + "_1_1766000000000000000"),
        "");
    service.start();
    ASSERT_TRUE(service.connect()) << service.console_text();
    for (const auto& name : entries(service.config_folder()))
        EXPECT_FALSE(RE2::FullMatch(name, temporary)) << name;
}

TEST(ServiceRecordFiles, AnUnreadableRecordFileIsKeptAsideBeforeTheFirstStore) {
    IsolatedService service(not_started());
    const std::string broken = "options = { 'a' = \n";
    write_file(service.config_file("2"), broken);
    service.start();
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    for (const char* value : {"1", "2"}) {
        ASSERT_EQ(request(*client, R"({"t":"Options","c":{"k":")" + std::string(value) + "\"}}"),
                  R"({"t":"Options","c":null})");
    }
    std::vector<std::string> aside;
    for (const auto& name : entries(service.config_folder())) {
        if (name.starts_with(service.app_name() + "2.toml.unreadable-"))
            aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    const fs::path kept = service.config_folder() / aside[0];
    EXPECT_EQ(read_file(kept), broken);
    EXPECT_NE(read_file(service.config_file("2")).find("k = '2'"), std::string::npos);
    EXPECT_TRUE(service.wait_for_log("Moved unreadable config '" +
                                     service.config_file("2").string() + "' aside to '" +
                                     kept.string() + "'"))
        << service.log_text();
}

}  // namespace
}  // namespace korvel::e2e
