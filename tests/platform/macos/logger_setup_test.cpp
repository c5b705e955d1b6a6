/*
 * Installs the macOS logger under a temporary home folder, logs messages on both sides of the
 * default filter and reads the log file back to see which of them arrived.
 */
#include "src/platform/macos/logger_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testsupport/temp_home.h"

namespace {

constexpr std::string_view LOG_TARGET = "libkorvel::platform::macos";

TEST(InitLogger, InstallsOnceAndWritesIntoTheServiceFolder) {
    korvel::testing::TempHome home;
    // The expectations below rest on the default filter, so a value inherited from the shell must
    // not replace it.
    unsetenv("KORVEL_LOG");
    auto handle = libkorvel::platform::macos::init_logger("service", false);
    ASSERT_TRUE(handle.has_value());
    EXPECT_FALSE(libkorvel::platform::macos::init_logger("service", false).has_value());
    // Giving up the handle does not stop logging; the messages written after this still reach the
    // file.
    handle.reset();

    QLOG_INFO("Username: {}", "tester");
    QLOG_DEBUG("debug passes the default filter");
    QLOG_TRACE("trace does not");
    QLOG_AT(qel_common::log::Level::Info, "http_client", "neither does a noisy module below warn");

    // The test executable's own name is the base name of its log files.
    const auto file = home.path() / "Library/Logs/korvel/service/korvel_tests_rCURRENT.log";
    const std::string text = korvel::testing::read_file(file);
    EXPECT_NE(text.find("] INFO [tests/platform/macos/logger_setup_test.cpp:"), std::string::npos)
        << text;
    EXPECT_NE(text.find("] Username: tester\n"), std::string::npos);
    EXPECT_NE(text.find("debug passes"), std::string::npos);
    EXPECT_EQ(text.find("trace does not"), std::string::npos);
    EXPECT_EQ(text.find("noisy module"), std::string::npos);

    // The logger is process-wide, and without this later tests would go on logging into the
    // temporary folder.
    qel_common::log::replace_logger(nullptr);
    qel_common::log::set_max_level(qel_common::log::Level::Off);
}

}  // namespace
