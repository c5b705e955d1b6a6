// What one process stores, the next one reads back: every field of both records, odd texts
// included; and a writer killed in the middle of its stores never leaves a file that fails to
// load.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <thread>

#include "qel_common/src/config/config.h"
#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/options.h"
#include "tests/config/config_test_support.h"
#include "testsupport/temp_home.h"

namespace {

using namespace qel_common::config;
using config_test::FakeIoreg;
using config_test::run_in_child;
using korvel::testing::TempHome;

const std::string ODD_TEXTS[] = {
    "it's \"quoted\"",
    "two\nlines",
    "\nleading break",
    "crlf\r\nline",
    "tab\tand \x01 control",
    "three ''' quotes",
    "ends with quote'",
    "back\\slash",
    "unicode \xc3\xa9\xe2\x82\xac",
};

Config sample_config() {
    Config config;
    config.id = "QZ123456";
    config.password = "pass \"word\"\nwith 'odd' \x02 chars";
    config.salt = "salt'\n";
    config.key_pair = {std::vector<uint8_t>(64), std::vector<uint8_t>(32)};
    for (size_t i = 0; i < 64; ++i)
        config.key_pair.first[i] = static_cast<uint8_t>(255 - i);
    for (size_t i = 0; i < 32; ++i)
        config.key_pair.second[i] = static_cast<uint8_t>(i * 7);
    config.key_confirmed = true;
    config.keys_confirmed = {{"a.b c", true}, {"x\"y", false}, {"", true}};
    return config;
}

Config2 sample_config2() {
    Config2 config;
    config.rendezvous_server = "127.0.0.1:21116";
    config.nat_type = -1;
    config.serial = std::numeric_limits<int32_t>::max();
    config.unlock_pin = "pin\n'''";
    config.trusted_devices = "00SGVsZA==";
    config.socks = Socks5Server{"http://127.0.0.1:8080", "user \"name\"", "pass\nword'"};
    int i = 0;
    for (const std::string& text : ODD_TEXTS) {
        config.options["key " + text] = text;
        config.options["k" + std::to_string(i++)] = text;
    }
    config.options["empty"] = "";
    return config;
}

TEST(ConfigRestart, EveryFieldSurvivesARestart) {
    TempHome home;
    FakeIoreg ioreg(home.path(), config_test::TEST_UUID);
    // The first run stores both records ...
    ASSERT_EQ(run_in_child([] {
                  modify_config([](Config& c) {
                      c = sample_config();
                      return true;
                  });
                  modify_config2([](Config2& c) {
                      c = sample_config2();
                      return true;
                  });
              }),
              0);
    // ... and this process, which has not touched them yet, is the restart.
    const Config config = with_config([](const Config& c) { return c; });
    Config expected = sample_config();
    expected.enc_id =
        config_test::seal_stored(expected.id, config_test::machine_key_of(config_test::TEST_UUID));
    EXPECT_EQ(config, expected);
    EXPECT_EQ(with_config2([](const Config2& c) { return c; }), sample_config2());
    for (const std::string& text : ODD_TEXTS)
        EXPECT_EQ(option_value("key " + text), text);
}

TEST(ConfigRestart, SecretsDoNotOpenOnAnotherMachine) {
    TempHome home;
    {
        FakeIoreg ioreg(home.path(), config_test::TEST_UUID);
        ASSERT_EQ(run_in_child([] {
                      modify_config([](Config& c) {
                          c.password = "secret";
                          return true;
                      });
                      modify_config2([](Config2& c) {
                          c.unlock_pin = "2468";
                          return true;
                      });
                  }),
                  0);
    }
    FakeIoreg other(home.path() / "other", "11111111-2222-3333-4444-555555555555");
    const Config2 stored =
        read_config2_toml(korvel::testing::read_file(config_file_path("2"))).value_or(Config2{});
    // The PIN stays in its stored form, and the device ID is generated anew.
    EXPECT_EQ(with_config2([](const Config2& c) { return c.unlock_pin; }), stored.unlock_pin);
    EXPECT_TRUE(stored.unlock_pin.starts_with("00"));
    const Config config = with_config([](const Config& c) { return c; });
    EXPECT_TRUE(config.password.starts_with("00"));
    EXPECT_NE(config.password, "secret");
}

TEST(ConfigRestart, AKilledWriterNeverLeavesABrokenRecordFile) {
    TempHome home;
    FakeIoreg ioreg(home.path(), config_test::TEST_UUID);
    const std::filesystem::path file = config_file_path("2");
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Each round is a fresh process that first loads what the last one left.
            for (uint64_t i = 0;; ++i) {
                store_option("counter", std::to_string(i));
                store_option("text", std::string(i % 4096, 'x') + "\n'''\"");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!std::filesystem::exists(file))
            continue;
        const auto record = read_config_file<Config2>(file, read_config2_toml);
        ASSERT_TRUE(std::holds_alternative<Config2>(record))
            << "round " << round << ": " << std::get<ConfigFileError>(record).debug();
        const Config2& loaded = std::get<Config2>(record);
        EXPECT_FALSE(loaded.options.at("counter").empty());
    }
    EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
