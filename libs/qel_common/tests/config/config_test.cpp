// The Config record: its file text, lenient reading, first-use initialisation (device ID,
// migration of plain values) and the key pair.
#include "qel_common/src/config/config.h"
#include "osapi/src/network_interfaces/network_interfaces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/config/system_user.h"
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

class ConfigRecord : public config_test::KnownMachine {
  protected:
    void SetUp() override {
        osapi::network_interfaces::set_hardware_addresses_for_tests(
            std::vector<std::array<uint8_t, 6>>{{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}});
    }
    void TearDown() override {
        osapi::network_interfaces::set_hardware_addresses_for_tests(std::nullopt);
    }

    std::string file_text() const { return read_file(file); }
    const std::filesystem::path file = home.preferences() / "korvel.toml";
};

// 0x02 0x42 | 0xAC & 0x1F = 0x0C, 0x11, 0x00, 0x02
const std::string EXPECTED_ID = "QZ" + std::to_string((0x0Cu << 24) | (0x11u << 16) | 0x02u);

TEST_F(ConfigRecord, StoredFileText) {
    Config config;
    config.id = "QZ1";
    config.enc_id = "ignored";
    config.password = "pw";
    config.salt = "s";
    config.key_pair = {{1, 2}, {3}};
    config.key_confirmed = true;
    config.keys_confirmed = {{"k", false}, {"a b", true}};
    store_config(config);
    EXPECT_EQ(file_text(), "enc_id = '" + sealed("QZ1") +
                               "'\n"
                               "password = '" +
                               sealed("pw") +
                               "'\n"
                               "salt = 's'\n"
                               "key_pair = [\n"
                               "    [\n"
                               "        1,\n"
                               "        2,\n"
                               "    ],\n"
                               "    [\n"
                               "        3,\n"
                               "    ],\n"
                               "]\n"
                               "key_confirmed = true\n"
                               "\n"
                               "[keys_confirmed]\n"
                               "\"a b\" = true\n"
                               "k = false\n");
}

TEST_F(ConfigRecord, ReaderIsLenientPerField) {
    struct Case {
        const char* name;
        std::string text;
        Config expected;
    };
    Config full;
    full.id = "a";
    full.enc_id = "b";
    full.password = "c";
    full.salt = "d";
    full.key_pair = {{1}, {2, 255}};
    full.key_confirmed = true;
    full.keys_confirmed = {{"k", true}};
    Config salt_only;
    salt_only.salt = "kept";
    const Case cases[] = {
        {"empty", "", Config{}},
        {"all fields",
         "id = 'a'\nenc_id = 'b'\npassword = 'c'\nsalt = 'd'\nkey_pair = [[1], [2, 255]]\n"
         "key_confirmed = true\n[keys_confirmed]\nk = true\n",
         full},
        {"byte-order mark", "\xEF\xBB\xBFsalt = 'kept'\n", salt_only},
        {"integer id", "id = 5\nsalt = 'kept'\n", salt_only},
        {"one-element key pair", "key_pair = [[1, 2]]\nsalt = 'kept'\n", salt_only},
        {"byte above 255", "key_pair = [[1, 256], [2]]\nsalt = 'kept'\n", salt_only},
        {"negative byte", "key_pair = [[-1], [2]]\nsalt = 'kept'\n", salt_only},
        {"text in key pair", "key_pair = [[1], 'x']\nsalt = 'kept'\n", salt_only},
        {"text confirmation", "key_confirmed = 'Y'\nsalt = 'kept'\n", salt_only},
        {"mixed confirmations", "salt = 'kept'\nkeys_confirmed = {k = true, j = 1}\n", salt_only},
        {"unknown key", "view_only = true\nsalt = 'kept'\n", salt_only},
    };
    for (const Case& c : cases) {
        const auto read = read_config_toml_text(c.text);
        ASSERT_TRUE(read.ok()) << c.name;
        EXPECT_EQ(*read, c.expected) << c.name;
    }
    EXPECT_FALSE(read_config_toml_text("salt = 'a'\nsalt = 'b'\n").ok());
    EXPECT_FALSE(read_config_toml_text("salt = \n").ok());
}

TEST_F(ConfigRecord, FreshInstallGeneratesAndStoresTheDeviceId) {
    LogCapture log;
    EXPECT_EQ(with_config([](const Config& c) { return c.id; }), EXPECTED_ID);
    EXPECT_EQ(log.count("ID is invalid, generating new one"), 1u);
    EXPECT_EQ(log.count("Generated id " + EXPECTED_ID), 1u);
    const Config stored = load_config();
    EXPECT_EQ(stored.id, "");
    EXPECT_EQ(config_test::open_stored(stored.enc_id, key), EXPECTED_ID);
    EXPECT_EQ(file_text().find("\nid ="), std::string::npos);
}

TEST_F(ConfigRecord, PlainPasswordIsEncryptedAtFirstUse) {
    write_file(file, "enc_id = '" + sealed("QZ7") + "'\npassword = 'hunter2'\n");
    EXPECT_EQ(with_config([](const Config& c) { return c.password; }), "hunter2");
    EXPECT_EQ(with_config([](const Config& c) { return c.id; }), "QZ7");
    EXPECT_EQ(load_config().password, sealed("hunter2"));
}

TEST_F(ConfigRecord, PlainIdMovesIntoEncId) {
    write_file(file, "id = 'QZ42'\nsalt = 'x'\n");
    EXPECT_EQ(with_config([](const Config& c) { return c.id; }), "QZ42");
    const Config stored = load_config();
    EXPECT_EQ(stored.id, "");
    EXPECT_EQ(stored.enc_id, sealed("QZ42"));
    EXPECT_EQ(stored.salt, "x");
}

TEST_F(ConfigRecord, IdSealedOnAnotherMachineIsReplaced) {
    const auto other = config_test::machine_key_of("00000000-1111-2222-3333-444444444444");
    write_file(file, "enc_id = '" + config_test::seal_stored("QZ9", other) + "'\n");
    LogCapture log;
    EXPECT_EQ(with_config([](const Config& c) { return c.id; }), EXPECTED_ID);
    EXPECT_TRUE(log.contains("ID is invalid, generating new one"));
    EXPECT_EQ(load_config().enc_id, sealed(EXPECTED_ID));
}

TEST_F(ConfigRecord, NoUsableAddressGivesUpAfterThreeAttempts) {
    osapi::network_interfaces::set_hardware_addresses_for_tests(
        std::vector<std::array<uint8_t, 6>>{{0, 0, 0, 0, 0, 0}});
    write_file(file, "password = 'pw'\n");
    LogCapture log;
    EXPECT_EQ(with_config([](const Config& c) { return c.id; }), "");
    EXPECT_EQ(log.count("ID is invalid, generating new one"), 1u);
    EXPECT_EQ(log.count("Failed to generate new id"), 3u);
    // The plain password still reaches the file encrypted.
    EXPECT_EQ(load_config().password, sealed("pw"));
}

TEST_F(ConfigRecord, DeviceIdFromHardwareAddress) {
    const std::pair<std::array<uint8_t, 6>, std::string> cases[] = {
        {{0, 0, 0, 0, 0, 1}, "QZ1"},
        {{0xAA, 0xBB, 0x20, 0, 0, 1}, "QZ1"},  // only the low five bits of byte 2 count
        {{0, 0, 0x01, 0, 0, 0}, "QZ16777216"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "QZ536870911"},
    };
    for (const auto& [address, id] : cases)
        EXPECT_EQ(device_id_from_hardware_address(address), id);
    osapi::network_interfaces::set_hardware_addresses_for_tests(
        std::vector<std::array<uint8_t, 6>>{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 2}});
    EXPECT_EQ(device_id_from_mac(), "QZ2");
}

TEST_F(ConfigRecord, HostNameServesAsIdWhenAllowed) {
    {
        std::unique_lock lock(fixed_settings_map().mutex);
        fixed_settings_map().map["allow-hostname-as-id"] = "Y";
    }
    std::string expected = qel_common::config::host_name().value_or(std::string());
    std::replace(expected.begin(), expected.end(), ' ', '-');
    EXPECT_EQ(generate_device_id(), expected);
    {
        std::unique_lock lock(fixed_settings_map().mutex);
        fixed_settings_map().map["allow-hostname-as-id"] = "y";
    }
    EXPECT_EQ(generate_device_id(), EXPECTED_ID);
}

TEST_F(ConfigRecord, KeyPairIsGeneratedOnceAndStored) {
    LogCapture log;
    const KeyPair first = key_pair();
    const KeyPair second = key_pair();
    EXPECT_EQ(first.first.size(), 64u);
    EXPECT_EQ(first.second.size(), 32u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(log.count("Generated new keypair for id: "), 1u);
    // The pair reaches the shared record and the file on a thread of its own.
    for (int i = 0; i < 500 && load_config().key_pair != first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(load_config().key_pair, first);
    EXPECT_EQ(with_config([](const Config& c) { return c.key_pair; }), first);
}

TEST_F(ConfigRecord, StoredKeyPairIsUsedAndCached) {
    Config config;
    config.key_pair = {std::vector<uint8_t>(64, 9), std::vector<uint8_t>(32, 8)};
    store_config(config);
    EXPECT_EQ(key_pair(), config.key_pair);
    std::filesystem::remove(file);
    EXPECT_EQ(key_pair(), config.key_pair);
    clear_key_pair_cache();
    EXPECT_NE(key_pair(), config.key_pair);
}

TEST_F(ConfigRecord, TraceLineOfTheLoadedRecordHidesSecrets) {
    write_file(file,
               "password = 'hunter2'\nsalt = 'pepper'\nkey_pair = [[201, 202, 203], [7, 8]]\n");
    LogCapture log(qel_common::log::Level::Trace);
    (void)load_config();
    ASSERT_EQ(log.records().size(), 1u);
    const std::string line = log.records()[0].message;
    EXPECT_EQ(log.records()[0].level, qel_common::log::Level::Trace);
    EXPECT_NE(line.find("Config {"), std::string::npos) << line;
    EXPECT_NE(line.find("pepper"), std::string::npos) << line;
    EXPECT_NE(line.find("[7, 8]"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("201"), std::string::npos) << line;
}

// The store of a new key pair runs on its own thread: the test's home folder must outlive it, or
// the record lands in whatever HOME holds afterwards (the real one, outside the tests).
TEST(ConfigRecordHome, AGeneratedKeyPairIsStoredBeforeTheTestHomeGoesAway) {
    TempHome outer;
    {
        TempHome inner;
        FakeIoreg ioreg(inner.path(), config_test::TEST_UUID);
        EXPECT_EQ(key_pair().first.size(), 64u);
    }
    EXPECT_TRUE(qel_common::config::wait_for_key_pair_stores_for_tests(std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(outer.path() / "Library")) << "written outside";
}

TEST_F(ConfigRecord, ModifyStoresOnlyOnChange) {
    (void)shared_config();
    const uint64_t before = qel_common::config::config_file_write_count_for_tests();
    EXPECT_FALSE(modify_config([](Config&) { return false; }));
    EXPECT_TRUE(modify_config([](Config& c) {
        c.salt = "new";
        return true;
    }));
    EXPECT_EQ(qel_common::config::config_file_write_count_for_tests(), before + 1);
    EXPECT_EQ(load_config().salt, "new");
}

}  // namespace
