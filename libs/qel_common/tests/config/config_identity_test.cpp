#include "qel_common/src/config/config_identity.h"

#include <gtest/gtest.h>

#include "osapi/src/network_interfaces/network_interfaces.h"
#include "qel_common/src/config/config.h"
#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/random_text.h"
#include "qel_common/src/config/trusted_devices.h"
#include "testsupport/config_scope.h"
#include "testsupport/log_capture.h"

namespace qel_common::config {
namespace {

using korvel::testing::ConfigScope;
using korvel::testing::LogCapture;
using korvel::testing::read_file;
using korvel::testing::set_layer;

std::string stored_id() {
    return with_config([](const Config& c) { return c.id; });
}

void set_config(void (*change)(Config&)) {
    modify_config([&](Config& c) {
        change(c);
        return true;
    });
}

const TrustedDeviceList ONE_DEVICE{{{1, 2, 3}, 4'000'000'000'000'000, "peer", "laptop", "Linux"}};

// A stored pair, so that key_pair() reads it instead of generating one on a thread of its own.
const KeyPair STORED_PAIR{std::vector<uint8_t>(64, 1), std::vector<uint8_t>(32, 2)};

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_config([](Config& c) { c.key_pair = STORED_PAIR; });
        mark();
    }

    uint64_t writes_since_start() const { return ConfigScope::writes() - start_; }
    void mark() { start_ = ConfigScope::writes(); }

    ConfigScope scope;
    uint64_t start_ = ConfigScope::writes();
};

struct DeviceIdCase {
    const char* name;
    std::string stored;
    std::string expected;
    uint64_t writes;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const DeviceIdCase& c, std::ostream* out) {
    *out << c.name;
}

class DeviceIdPrefix : public IdentityTest, public ::testing::WithParamInterface<DeviceIdCase> {};

TEST_P(DeviceIdPrefix, AllDigitIdsGetThePrefixOnce) {
    const DeviceIdCase& c = GetParam();
    modify_config([&](Config& record) {
        record.id = c.stored;
        return true;
    });
    mark();
    EXPECT_EQ(device_id(), c.expected);
    EXPECT_EQ(writes_since_start(), c.writes);
    EXPECT_EQ(stored_id(), c.expected);
    EXPECT_EQ(device_id(), c.expected);
    EXPECT_EQ(writes_since_start(), c.writes);
    // The file holds what the record holds.
    ConfigScope::reload_records();
    EXPECT_EQ(stored_id(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceIdPrefix,
                         ::testing::Values(DeviceIdCase{"nine_digits", "123456789", "QZ123456789",
                                                        1},
                                           DeviceIdCase{"one_digit", "7", "QZ7", 1},
                                           DeviceIdCase{"prefixed", "QZ123", "QZ123", 0},
                                           DeviceIdCase{"letters", "abc", "abc", 0},
                                           DeviceIdCase{"digits_and_letters", "12a", "12a", 0},
                                           DeviceIdCase{"lower_case_prefix", "qz12", "qz12", 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(IdentityTest, NoIdAndNoWayToMakeOneGivesTheEmptyText) {
    osapi::network_interfaces::set_hardware_addresses_for_tests(
        std::vector<std::array<uint8_t, 6>>{});
    set_config([](Config& c) { c.id.clear(); });
    mark();
    EXPECT_EQ(device_id(), "");
    EXPECT_EQ(writes_since_start(), 0u);
    osapi::network_interfaces::set_hardware_addresses_for_tests(std::nullopt);
}

TEST_F(IdentityTest, MissingIdIsGeneratedAndStored) {
    osapi::network_interfaces::set_hardware_addresses_for_tests(
        std::vector<std::array<uint8_t, 6>>{{0x02, 0x00, 0x00, 0x00, 0x00, 0x2A}});
    set_config([](Config& c) { c.id.clear(); });
    EXPECT_EQ(device_id(), "QZ42");
    EXPECT_EQ(stored_id(), "QZ42");
    osapi::network_interfaces::set_hardware_addresses_for_tests(std::nullopt);
}

TEST_F(IdentityTest, SaltIsMadeOnceAndKept) {
    set_config([](Config& c) { c.salt.clear(); });
    mark();
    const std::string made = salt();
    ASSERT_EQ(made.size(), 6u);
    EXPECT_EQ(made.find_first_not_of(PASSWORD_CHARS), std::string::npos);
    EXPECT_EQ(salt(), made);
    EXPECT_EQ(writes_since_start(), 1u);
    ConfigScope::reload_records();
    EXPECT_EQ(salt(), made);
    store_salt(made);
    EXPECT_EQ(writes_since_start(), 1u);
}

TEST_F(IdentityTest, KeyConfirmationClearsPerKeyFlagsOnlyOnChange) {
    set_config([](Config& c) {
        c.key_confirmed = false;
        c.keys_confirmed = {{"k", true}};
    });
    mark();
    store_key_confirmed(false);
    EXPECT_EQ(writes_since_start(), 0u);
    EXPECT_EQ(config_snapshot().keys_confirmed.size(), 1u);
    store_key_confirmed(true);
    EXPECT_TRUE(key_confirmed());
    EXPECT_EQ(config_snapshot().keys_confirmed.size(), 1u);
    store_key_confirmed(false);
    EXPECT_FALSE(key_confirmed());
    EXPECT_TRUE(config_snapshot().keys_confirmed.empty());
    EXPECT_EQ(writes_since_start(), 2u);
}

// Storing a permanent password: the fixed lock, the preset, and the trusted devices that every
// change clears.
struct PasswordCase {
    const char* name;
    OptionMap fixed;
    OptionMap presets;
    std::string stored;
    std::string given;
    std::string stored_after;
    std::string effective_after;
    bool devices_cleared;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const PasswordCase& c, std::ostream* out) {
    *out << c.name;
}

class PermanentPassword : public IdentityTest,
                          public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PermanentPassword, ChangesOnlyWhatTheRulesAllow) {
    const PasswordCase& c = GetParam();
    set_layer(fixed_settings_map(), c.fixed);
    set_layer(preset_values_map(), c.presets);
    modify_config([&](Config& record) {
        record.password = c.stored;
        return true;
    });
    store_trusted_devices(ONE_DEVICE);
    mark();
    std::vector<uint64_t> writes_at_folder_sync;
    on_folder_synced_for_tests([&](const std::filesystem::path&) {
        writes_at_folder_sync.push_back(writes_since_start());
    });
    store_permanent_password(c.given);
    on_folder_synced_for_tests(nullptr);
    EXPECT_EQ(with_config([](const Config& r) { return r.password; }), c.stored_after);
    EXPECT_EQ(permanent_password(), c.effective_after);
    EXPECT_EQ(trusted_devices().empty(), c.devices_cleared);
    // A change writes Config and then Config2 with the cleared list, and syncs their folder once,
    // after both; no change writes nothing.
    EXPECT_EQ(writes_since_start(), c.devices_cleared ? 2u : 0u);
    EXPECT_EQ(writes_at_folder_sync,
              c.devices_cleared ? std::vector<uint64_t>{2} : std::vector<uint64_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermanentPassword,
    ::testing::Values(
        PasswordCase{"new_password", {}, {}, "old", "new", "new", "new", true},
        PasswordCase{"same_password", {}, {}, "old", "old", "old", "old", false},
        PasswordCase{"locked",
                     {{"disable-change-permanent-password", "Y"}},
                     {},
                     "old",
                     "new",
                     "old",
                     "old",
                     false},
        PasswordCase{"lock_needs_exactly_Y",
                     {{"disable-change-permanent-password", "y"}},
                     {},
                     "old",
                     "new",
                     "new",
                     "new",
                     true},
        PasswordCase{
            "preset_while_none_stored", {}, {{"password", "pre"}}, "", "pre", "", "pre", false},
        PasswordCase{"preset_over_another_password",
                     {},
                     {{"password", "pre"}},
                     "old",
                     "pre",
                     "pre",
                     "pre",
                     true},
        PasswordCase{
            "empty_clears_to_the_preset", {}, {{"password", "pre"}}, "old", "", "", "pre", true},
        PasswordCase{"empty_without_preset", {}, {}, "old", "", "", "", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(IdentityTest, PasswordReachesTheFileEncryptedOnly) {
    store_permanent_password("plain-secret-value");
    EXPECT_EQ(read_file(scope.config_file()).find("plain-secret-value"), std::string::npos);
    ConfigScope::reload_records();
    EXPECT_EQ(permanent_password(), "plain-secret-value");
}

TEST_F(IdentityTest, FixedUnlockPinReadsEmptyAndCannotBeSet) {
    store_unlock_pin("1234");
    EXPECT_EQ(unlock_pin(), "1234");
    set_layer(fixed_settings_map(), {{"disable-unlock-pin", "Y"}});
    mark();
    EXPECT_EQ(unlock_pin(), "");
    store_unlock_pin("5678");
    EXPECT_EQ(writes_since_start(), 0u);
    EXPECT_EQ(with_config2([](const Config2& c) { return c.unlock_pin; }), "1234");
    set_layer(fixed_settings_map(), {{"disable-unlock-pin", "N"}});
    EXPECT_EQ(unlock_pin(), "1234");
}

TEST_F(IdentityTest, UnlockPinStoresOnChangeAndEncrypted) {
    mark();
    store_unlock_pin("pin-secret-4711");
    store_unlock_pin("pin-secret-4711");
    EXPECT_EQ(writes_since_start(), 1u);
    EXPECT_EQ(read_file(scope.config2_file()).find("pin-secret-4711"), std::string::npos);
    ConfigScope::reload_records();
    EXPECT_EQ(unlock_pin(), "pin-secret-4711");
}

TEST_F(IdentityTest, ReplacingConfigWithAnEqualRecordChangesNothing) {
    ASSERT_EQ(key_pair(), STORED_PAIR);
    Config same = config_snapshot();
    mark();
    LogCapture logs;
    EXPECT_FALSE(replace_config(same));
    EXPECT_EQ(writes_since_start(), 0u);
    EXPECT_FALSE(logs.contains("key pair cache invalidated"));
    EXPECT_EQ(key_pair(), STORED_PAIR);
}

TEST_F(IdentityTest, ReplacingTheKeyPairEmptiesTheCache) {
    ASSERT_EQ(key_pair(), STORED_PAIR);  // fills the cache
    Config changed = config_snapshot();
    changed.key_pair = {std::vector<uint8_t>(64, 7), std::vector<uint8_t>(32, 8)};
    mark();
    LogCapture logs;
    EXPECT_TRUE(replace_config(changed));
    EXPECT_EQ(writes_since_start(), 1u);
    EXPECT_EQ(logs.count("key pair cache invalidated"), 1u);
    // The next use reads the replaced pair from the file.
    EXPECT_EQ(key_pair(), changed.key_pair);
}

TEST_F(IdentityTest, ReplacingConfigWithoutAnotherKeyPairKeepsTheCache) {
    ASSERT_EQ(key_pair(), STORED_PAIR);
    Config changed = config_snapshot();
    changed.salt = "other";
    LogCapture logs;
    EXPECT_TRUE(replace_config(changed));
    EXPECT_FALSE(logs.contains("key pair cache invalidated"));
    EXPECT_EQ(salt(), "other");
}

TEST_F(IdentityTest, ReplacingConfig2ComparesEveryField) {
    modify_config2([](Config2& c) {
        c.options = {{"a", "1"}, {"b", "2"}};
        return true;
    });
    Config2 same = config2_snapshot();
    same.options = {{"b", "2"}, {"a", "1"}};
    mark();
    EXPECT_FALSE(replace_config2(same));
    EXPECT_EQ(writes_since_start(), 0u);
    Config2 changed = same;
    changed.socks = Socks5Server{"socks5://h:1", "", ""};
    EXPECT_TRUE(replace_config2(changed));
    EXPECT_EQ(writes_since_start(), 1u);
    EXPECT_EQ(config2_snapshot(), changed);
}

TEST_F(IdentityTest, SnapshotsHoldSecretsInPlainText) {
    store_permanent_password("pw");
    store_unlock_pin("12");
    EXPECT_EQ(config_snapshot().password, "pw");
    EXPECT_EQ(config2_snapshot().unlock_pin, "12");
}

}  // namespace
}  // namespace qel_common::config
