#include "qel_common/src/config/machine_uid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "osapi/src/ioreg/ioreg.h"
#include "qel_common/src/config/config.h"
#include "tests/config/config_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_home.h"

namespace {

using config_test::FakeIoreg;
using korvel::testing::LogCapture;
using korvel::testing::TempHome;

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(MachineUid, IsTheUuidTextThatIoregPrints) {
    TempHome home;
    FakeIoreg ioreg(home.path(), config_test::TEST_UUID);
    LogCapture log;
    EXPECT_EQ(qel_common::machine_uid(), bytes_of(config_test::TEST_UUID));
    EXPECT_EQ(qel_common::machine_uid(), bytes_of(config_test::TEST_UUID));
    // Queried once at start-up, then cached.
    EXPECT_EQ(ioreg.calls(), 1);
    EXPECT_TRUE(log.messages().empty());
}

TEST(MachineUid, WithoutIoregTheStandInAnswersFromTheMachineId) {
    TempHome home;
    const std::string machine_id = korvel::testing::read_file("/etc/machine-id");
    if (machine_id.size() < 32)
        GTEST_SKIP() << "no /etc/machine-id";
    std::string uuid;
    for (size_t i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            uuid += '-';
        uuid += static_cast<char>(std::toupper(static_cast<unsigned char>(machine_id[i])));
    }
    osapi::ioreg::set_program_for_tests(home.path() / "no-such-bin" / "ioreg");
    EXPECT_EQ(qel_common::query_platform_uuid().value_or(std::string("<error>")), uuid);
    osapi::ioreg::set_program_for_tests({});
}

TEST(MachineUid, StandInOutputForms) {
    const std::string with_id =
        osapi::ioreg::standin_platform_expert_output("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    EXPECT_NE(with_id.find("    \"IOPlatformUUID\" = \"3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4\"\n"),
              std::string::npos);
    EXPECT_EQ(osapi::ioreg::standin_platform_expert_output("not an id").find("IOPlatformUUID"),
              std::string::npos);
}

TEST(MachineUid, ParsesTheUuidLineOutOfTheOutput) {
    struct Case {
        const char* output;
        std::string expected;  // empty: the "No matching" error
    };
    const Case cases[] = {
        {"+-o Mac\n  {\n    \"IOPlatformUUID\" = \"ABC-123\"\n  }\n", "ABC-123"},
        {"    \"IOPlatformUUID\" = \"LAST-LINE\"", "LAST-LINE"},
        {"    \"IOPlatformSerialNumber\" = \"X\"\n", ""},
        {"", ""},
        {"    \"IOPlatformUUID\" = \"\"\n", ""},
    };
    for (const Case& c : cases) {
        osapi::ioreg::set_runner_for_tests([&](const std::vector<std::string>& args) {
            EXPECT_EQ(args, (std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"}));
            return osapi::ioreg::CommandOutput{0, 0, c.output};
        });
        const auto uuid = qel_common::query_platform_uuid();
        if (c.expected.empty()) {
            ASSERT_FALSE(uuid.ok()) << c.output;
            EXPECT_EQ(uuid.error().message(),
                      "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` "
                      "command.");
        } else {
            EXPECT_EQ(uuid.value_or(std::string("<error>")), c.expected);
        }
    }
    osapi::ioreg::set_runner_for_tests(nullptr);
}

TEST(MachineUid, RetriesAtStartUntilTheQuerySucceeds) {
    TempHome home;
    FakeIoreg ioreg(home.path(), config_test::TEST_UUID, /*succeed_after=*/3);
    LogCapture log;
    EXPECT_EQ(qel_common::machine_uid(), bytes_of(config_test::TEST_UUID));
    EXPECT_EQ(ioreg.calls(), 4);
    EXPECT_EQ(log.count("Failed to get machine uid in macOS retry #"), 3u);
    EXPECT_TRUE(log.contains(
        "Failed to get machine uid in macOS retry #2: No matching IOPlatformUUID in `ioreg -rd1 -c "
        "IOPlatformExpertDevice` command."));
}

TEST(MachineUid, FailingQueryFallsBackToThePublicKeyAndLogsThirtyTimes) {
    TempHome home;
    FakeIoreg ioreg(home.path(), "");
    LogCapture log;
    const std::vector<uint8_t> first = qel_common::machine_uid();
    const int retries = getuid() == 0 ? 16 : 8;
    EXPECT_EQ(log.count("Failed to get machine uid in macOS retry #"),
              static_cast<size_t>(retries));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(qel_common::machine_uid(), first);
    EXPECT_EQ(log.count("Failed to get machine uid: "), 30u);
    // The thread that stores the new key pair may query once more while it seals the device ID.
    EXPECT_GE(ioreg.calls(), retries + 41);
    // The stand-in is the device's public key, which is also stored.
    EXPECT_EQ(first, qel_common::config::key_pair().second);
    EXPECT_EQ(first.size(), 32u);
    for (int i = 0; i < 500 && qel_common::config::load_config().key_pair.second != first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(qel_common::config::load_config().key_pair.second, first);
    for (const auto& record : log.records()) {
        if (record.message.starts_with("Failed to get machine uid")) {
            EXPECT_EQ(record.target, "qel_common");
            EXPECT_EQ(record.level, qel_common::log::Level::Error);
        }
    }
}

}  // namespace
