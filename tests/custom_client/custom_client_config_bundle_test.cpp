// A copy of this test binary inside an application-bundle layout, with a signed custom.txt in
// ../Resources, takes the application name from it: the copy runs the child test below, which
// loads the configuration exactly as the service does at start-up and prints every path.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "osapi/src/process/executable_path.h"
#include "qel_common/src/config/config_paths.h"
#include "src/custom_client/custom_client_config.h"
#include "testsupport/custom_config_signer.h"
#include "testsupport/temp_home.h"

extern char** environ;

namespace libkorvel::common {
namespace {

namespace fs = std::filesystem;
namespace config = qel_common::config;

constexpr const char* CHILD_VARIABLE = "KORVEL_CUSTOM_CONFIG_CHILD";
constexpr const char* CHILD_TEST = "CustomConfigChild.ReportsPaths";

TEST(CustomConfigChild, ReportsPaths) {
    if (std::getenv(CHILD_VARIABLE) == nullptr) {
        GTEST_SKIP() << "runs only as the child of the end-to-end test";
    }
    load_custom_client_config();
    std::printf("path app=%s\n", config::app_name().c_str());
    // Forming the socket path creates its folder under /tmp, shared by the machine: only for a
    // name of the test's own.
    const bool with_socket = std::string(std::getenv(CHILD_VARIABLE)) == "with-socket";
    std::printf("path config=%s\n", config::config_file_path("").c_str());
    std::printf("path config2=%s\n", config::config_file_path("2").c_str());
    std::printf("path local=%s\n", config::config_file_path("_local").c_str());
    std::printf("path log=%s\n", config::log_folder().c_str());
    if (with_socket)
        std::printf("path socket=%s\n", config::ipc_socket_path("_service").c_str());
    std::fflush(stdout);
}

// Runs `program` as the child test and returns the "path" lines of its output by name.
std::map<std::string, std::string> run_child(const fs::path& program, const char* mode) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const std::string filter = std::string("--gtest_filter=") + CHILD_TEST;
    std::string program_text = program.string();
    char* argv[] = {program_text.data(), const_cast<char*>(filter.c_str()), nullptr};
    setenv(CHILD_VARIABLE, mode, 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, environ);
    unsetenv(CHILD_VARIABLE);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, n);
    close(pipe_fds[0]);
    if (spawned != 0)
        return {};
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    std::map<std::string, std::string> paths;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("path "))
            continue;
        const size_t eq = line.find('=');
        paths[line.substr(5, eq - 5)] = line.substr(eq + 1);
    }
    return paths;
}

class CustomConfigEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto self = osapi::process::current_executable_path();
        ASSERT_TRUE(self);
        macos_folder = home.path() / "Test App.app/Contents/MacOS";
        fs::create_directories(macos_folder);
        copy = macos_folder / self->filename();
        // A hard link is a copy as far as the executable path goes, and spares copying a large
        // binary; across file systems it has to be a real copy.
        std::error_code ec;
        fs::create_hard_link(*self, copy, ec);
        if (ec)
            fs::copy_file(*self, copy);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fs::path("/tmp") / app_name, ec);
    }

    korvel::testing::TempHome home;
    fs::path macos_folder;
    fs::path copy;
    // Unique per run: the socket folder under /tmp is shared by the machine.
    const std::string app_name = "Korvel E2E " + std::to_string(getpid());
};

TEST_F(CustomConfigEndToEnd, SignedFileRenamesEveryPath) {
#ifndef KORVEL_TRUSTS_TEST_SIGNING_KEY
    GTEST_SKIP() << "this build does not trust the test signing key";
#endif
    korvel::testing::write_custom_config(
        macos_folder, korvel::testing::sign_custom_config(R"({"app-name":")" + app_name + R"("})"));
    const auto paths = run_child(copy, "with-socket");

    const std::string dashed = "Korvel-E2E-" + std::to_string(getpid());
    const fs::path prefs = home.path() / "Library/Preferences" / ("com.vantrel." + dashed);
    EXPECT_EQ(paths.at("app"), app_name);
    EXPECT_EQ(paths.at("config"), (prefs / (app_name + ".toml")).string());
    EXPECT_EQ(paths.at("config2"), (prefs / (app_name + "2.toml")).string());
    EXPECT_EQ(paths.at("local"), (prefs / (app_name + "_local.toml")).string());
    EXPECT_EQ(paths.at("log"), (home.path() / "Library/Logs" / app_name).string());
    EXPECT_EQ(paths.at("socket"), "/tmp/" + app_name + "/ipc_service");
    EXPECT_TRUE(fs::is_directory(fs::path("/tmp") / app_name));
}

TEST_F(CustomConfigEndToEnd, FileSignedWithAnotherKeyKeepsTheBuiltInName) {
    korvel::testing::write_custom_config(
        macos_folder, korvel::testing::sign_custom_config(R"({"app-name":")" + app_name + R"("})",
                                                          korvel::testing::random_signing_key()));
    const auto paths = run_child(copy, "without-socket");
    EXPECT_EQ(paths.at("app"), "korvel");
    EXPECT_EQ(paths.at("config2"),
              (home.path() / "Library/Preferences/com.vantrel.korvel/korvel2.toml").string());
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / app_name));
}

}  // namespace
}  // namespace libkorvel::common
