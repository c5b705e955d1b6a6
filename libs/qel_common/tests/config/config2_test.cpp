// The Config2 record: its file text, lenient reading and the repair of secrets found in plain.
#include "qel_common/src/config/config2.h"

#include <gtest/gtest.h>

#include "tests/config/config_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_home.h"

namespace {

using namespace qel_common::config;
using config_test::FakeIoreg;
using korvel::testing::LogCapture;
using korvel::testing::read_file;
using korvel::testing::TempHome;
using korvel::testing::write_file;

uint64_t writes() {
    return qel_common::config::config_file_write_count_for_tests();
}

class Config2Record : public config_test::KnownMachine {
  protected:
    const std::filesystem::path file = home.preferences() / "korvel2.toml";
};

TEST_F(Config2Record, StoredFileText) {
    Config2 config;
    config.rendezvous_server = "127.0.0.1:21116";
    config.nat_type = 2;
    config.serial = -5;
    config.unlock_pin = "1234";
    config.trusted_devices = "00held";
    config.socks = Socks5Server{"socks5://127.0.0.1:1080", "user", "pass"};
    config.options = {{"enable-keyboard", "N"}, {"a.b c", "it's"}, {"multi", "one\ntwo"}};
    store_config2(config);
    EXPECT_EQ(read_file(file),
              "rendezvous_server = '127.0.0.1:21116'\n"
              "nat_type = 2\n"
              "serial = -5\n"
              "unlock_pin = '" +
                  sealed("1234") +
                  "'\n"
                  "trusted_devices = '00held'\n"
                  "\n"
                  "[socks]\n"
                  "proxy = 'socks5://127.0.0.1:1080'\n"
                  "username = 'user'\n"
                  "password = '" +
                  sealed("pass") +
                  "'\n"
                  "\n"
                  "[options]\n"
                  "\"a.b c\" = \"it's\"\n"
                  "enable-keyboard = 'N'\n"
                  "multi = '''\n"
                  "one\n"
                  "two'''\n");
    // The record handed in keeps its plain values.
    EXPECT_EQ(config.unlock_pin, "1234");
}

TEST_F(Config2Record, WithoutProxyThereIsNoSocksTable) {
    store_config2(Config2{});
    EXPECT_EQ(read_file(file),
              "rendezvous_server = ''\n"
              "nat_type = 0\n"
              "serial = 0\n"
              "unlock_pin = ''\n"
              "trusted_devices = ''\n"
              "\n"
              "[options]\n");
    const auto read = read_config2_toml(read_file(file));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, Config2{});
}

TEST_F(Config2Record, ReaderIsLenientPerField) {
    struct Case {
        const char* name;
        std::string text;
        Config2 expected;
    };
    const auto with = [](auto change) {
        Config2 config;
        config.rendezvous_server = "r";
        change(config);
        return config;
    };
    const Case cases[] = {
        {"text NAT type", "rendezvous_server = 'r'\nnat_type = 'x'\nserial = 3\n",
         with([](Config2& c) { c.serial = 3; })},
        {"serial beyond 32 bits", "rendezvous_server = 'r'\nserial = 4294967296\nnat_type = -1\n",
         with([](Config2& c) { c.nat_type = -1; })},
        {"fractional serial", "rendezvous_server = 'r'\nserial = 1.0\n", with([](Config2&) {})},
        {"integer option", "rendezvous_server = 'r'\n[options]\na = '1'\nb = 2\n",
         with([](Config2&) {})},
        {"options not a table", "rendezvous_server = 'r'\noptions = 'x'\n", with([](Config2&) {})},
        {"integer PIN", "rendezvous_server = 'r'\nunlock_pin = 1234\n", with([](Config2&) {})},
        {"proxy only", "rendezvous_server = 'r'\n[socks]\nproxy = 'p'\n", with([](Config2& c) {
             c.socks = Socks5Server{"p", "", ""};
         })},
        {"proxy fields of other types",
         "rendezvous_server = 'r'\nsocks = {proxy = 1, username = 'u', x = 2}\n",
         with([](Config2& c) {
             c.socks = Socks5Server{"", "u", ""};
         })},
        {"proxy as array", "rendezvous_server = 'r'\nsocks = ['p', 'u']\n", with([](Config2& c) {
             c.socks = Socks5Server{"p", "u", ""};
         })},
        {"unknown keys", "rendezvous_server = 'r'\nextra = 1\n[socks]\nproxy = 'p'\nport = 1\n",
         with([](Config2& c) {
             c.socks = Socks5Server{"p", "", ""};
         })},
    };
    for (const Case& c : cases) {
        const auto read = read_config2_toml(c.text);
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
        EXPECT_EQ(*read, c.expected) << c.name;
    }
    for (const char* bad :
         {"socks = 'x'\n", "socks = 5\n", "socks = true\n", "socks = ['a', 'b', 'c', 'd']\n",
          "serial = 1\nserial = 2\n", "[options\n"}) {
        EXPECT_FALSE(read_config2_toml(bad).ok()) << bad;
    }
}

TEST_F(Config2Record, AProxyOfTheWrongKindDiscardsTheWholeFile) {
    write_file(file, "rendezvous_server = 'r'\nserial = 7\nsocks = 'x'\n");
    LogCapture log;
    EXPECT_EQ(with_config2([](const Config2& c) { return c; }), Config2{});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to load config '" + file.native() +
                                                       "': Bad TOML data"});
}

TEST_F(Config2Record, OddFilesLoadAsDefaults) {
    const std::pair<const char*, const char*> cases[] = {
        {"serial = 3\nrendezvous_server = '\xff'\n", "Failed to read configuration file"},
        {"\x00\x01\x02", "Bad TOML data"},
        {"<html>not toml</html>", "Bad TOML data"},
    };
    for (const auto& [content, error] : cases) {
        write_file(file, std::string(content, std::strlen(content) + (content[0] == 0 ? 3 : 0)));
        LogCapture log;
        EXPECT_EQ(load_config2(), Config2{});
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to load config '" +
                                                           file.native() + "': " + error});
    }
}

TEST_F(Config2Record, PlainPinIsEncryptedAtOnce) {
    write_file(file, "serial = 4\nunlock_pin = '2468'\n");
    const uint64_t before = writes();
    EXPECT_EQ(with_config2([](const Config2& c) { return c.unlock_pin; }), "2468");
    EXPECT_EQ(writes(), before + 1);
    const Config2 stored = read_config2_toml(read_file(file)).value_or(Config2{});
    EXPECT_EQ(stored.unlock_pin, sealed("2468"));
    EXPECT_EQ(stored.serial, 4);
}

TEST_F(Config2Record, PlainProxyPasswordIsEncryptedInOneStore) {
    write_file(file,
               "unlock_pin = '" + sealed("1357") + "'\n[socks]\nproxy = 'p'\npassword = 'pw'\n");
    const uint64_t before = writes();
    const Config2 loaded = with_config2([](const Config2& c) { return c; });
    EXPECT_EQ(loaded.unlock_pin, "1357");
    EXPECT_EQ(loaded.socks, (Socks5Server{"p", "", "pw"}));
    EXPECT_EQ(writes(), before + 1);
    const Config2 stored = read_config2_toml(read_file(file)).value_or(Config2{});
    EXPECT_EQ(stored.unlock_pin, sealed("1357"));
    EXPECT_EQ(stored.socks->password, sealed("pw"));
}

TEST_F(Config2Record, ASecretFromAnotherMachineStaysAsItIsWithoutAStore) {
    const std::string foreign = config_test::seal_stored(
        "9999", config_test::machine_key_of("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"));
    write_file(file, "unlock_pin = '" + foreign + "'\n");
    const uint64_t before = writes();
    EXPECT_EQ(with_config2([](const Config2& c) { return c.unlock_pin; }), foreign);
    EXPECT_EQ(writes(), before);
}

TEST_F(Config2Record, MissingFileIsSilentAndCreatesNothing) {
    LogCapture log;
    EXPECT_EQ(with_config2([](const Config2& c) { return c; }), Config2{});
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
