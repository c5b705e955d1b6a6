#include "qel_common/src/config/trusted_devices.h"

#include <gtest/gtest.h>

#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/config_identity.h"
#include "qel_common/src/config/machine_uid.h"
#include "qel_common/src/password_security/password_security.h"
#include "testsupport/config_scope.h"
#include "testsupport/log_capture.h"

namespace qel_common::config {
namespace {

using korvel::testing::ConfigScope;
using korvel::testing::LogCapture;
using password_security::decrypt_stored_value;
using password_security::encrypt_stored_value;

TrustedDevice device(uint8_t hwid, int64_t time, std::string name = "laptop") {
    return TrustedDevice{{hwid, 0xFF}, time, "peer-id", std::move(name), "Linux"};
}

TEST(TrustedDevicesJson, WritesTheCompactForm) {
    const TrustedDeviceList devices{
        {{0, 255}, -5, "a\"b\\", "\xC3\xA9\n\x01", "p"},
        {{}, 9223372036854775807, "", "", ""},
    };
    EXPECT_EQ(*trusted_devices_to_json(devices),
              R"([{"hwid":[0,255],"time":-5,"id":"a\"b\\","name":"é\n\u0001","platform":"p"},)"
              R"({"hwid":[],"time":9223372036854775807,"id":"","name":"","platform":""}])");
    EXPECT_EQ(*trusted_devices_to_json({}), "[]");
}

TEST(TrustedDevicesJson, TextThatIsNotUtf8CannotBeWritten) {
    EXPECT_FALSE(trusted_devices_to_json({{{1}, 0, "\xFF", "", ""}}).ok());
}

struct ReadCase {
    const char* name;
    std::string json;
    std::optional<TrustedDeviceList> expected;  // none: rejected
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class TrustedDevicesReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TrustedDevicesReader, AcceptsTheWholeListOrNothing) {
    Result<TrustedDeviceList> read = trusted_devices_from_json(GetParam().json);
    if (GetParam().expected) {
        ASSERT_TRUE(read.ok()) << GetParam().json;
        EXPECT_EQ(*read, *GetParam().expected);
    } else {
        EXPECT_FALSE(read.ok()) << GetParam().json;
    }
}

const TrustedDeviceList ONE{{{1, 2}, 3, "i", "n", "p"}};
const std::nullopt_t REJECTED = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedDevicesReader,
    ::testing::Values(
        ReadCase{"as_written", R"([{"hwid":[1,2],"time":3,"id":"i","name":"n","platform":"p"}])",
                 ONE},
        ReadCase{"empty", "[]", TrustedDeviceList{}},
        ReadCase{"whitespace_between_tokens",
                 " [ {\n\"hwid\" : [ 1 , 2 ] "
                 ",\t\"time\":3,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"} ]\r\n",
                 ONE},
        ReadCase{"members_in_another_order",
                 R"([{"platform":"p","name":"n","id":"i","time":3,"hwid":[1,2]}])", ONE},
        ReadCase{
            "unknown_member_skipped",
            R"([{"x":{"deep":[[{}]]},"hwid":[1,2],"time":3,"id":"i","name":"n","platform":"p"}])",
            ONE},
        ReadCase{"five_element_array", R"([[[1,2],3,"i","n","p"]])", ONE},
        ReadCase{"hwid_as_text", R"([["abc",3,"i","n","p"]])",
                 TrustedDeviceList{{{'a', 'b', 'c'}, 3, "i", "n", "p"}}},
        ReadCase{"negative_time", R"([[[],-3,"","",""]])", TrustedDeviceList{{{}, -3, "", "", ""}}},
        ReadCase{"four_element_array", R"([[[1,2],3,"i","n"]])", REJECTED},
        ReadCase{"six_element_array", R"([[[1,2],3,"i","n","p","q"]])", REJECTED},
        ReadCase{"repeated_member",
                 R"([{"hwid":[1],"hwid":[1],"time":3,"id":"i","name":"n","platform":"p"}])",
                 REJECTED},
        ReadCase{"missing_member", R"([{"hwid":[1],"time":3,"id":"i","name":"n"}])", REJECTED},
        ReadCase{"hwid_byte_above_255", R"([[[256],3,"i","n","p"]])", REJECTED},
        ReadCase{"hwid_negative_byte", R"([[[-1],3,"i","n","p"]])", REJECTED},
        ReadCase{"hwid_number", R"([[5,3,"i","n","p"]])", REJECTED},
        ReadCase{"time_with_fraction", R"([[[1],3.0,"i","n","p"]])", REJECTED},
        ReadCase{"time_with_exponent", R"([[[1],3e2,"i","n","p"]])", REJECTED},
        ReadCase{"time_minus_zero", R"([[[1],-0,"i","n","p"]])", REJECTED},
        ReadCase{"time_beyond_64_bits", R"([[[1],9223372036854775808,"i","n","p"]])", REJECTED},
        ReadCase{"id_null", R"([[[1],3,null,"n","p"]])", REJECTED},
        ReadCase{"name_number", R"([[[1],3,"i",7,"p"]])", REJECTED},
        ReadCase{"one_bad_element_rejects_all", R"([[[1,2],3,"i","n","p"],[[1],3,"i","n"]])",
                 REJECTED},
        ReadCase{"element_not_object_or_array", R"([5])", REJECTED},
        ReadCase{"top_level_object", R"({"hwid":[1],"time":3,"id":"i","name":"n","platform":"p"})",
                 REJECTED},
        ReadCase{"text_after_the_list", "[] x", REJECTED},
        ReadCase{"lone_surrogate", R"([[[1],3,"\ud800","n","p"]])", REJECTED}),
    [](const auto& info) { return info.param.name; });

// The clock of the age filter, steered by the tests.
int64_t fake_now = 0;
int64_t fake_clock() {
    return fake_now;
}

constexpr int64_t NOW = 1'700'000'000'000;
constexpr int64_t NINETY_DAYS = 7'776'000'000;

class TrustedDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = NOW;
        set_trusted_devices_clock_for_tests(&fake_clock);
        start_ = ConfigScope::writes();
    }
    void TearDown() override { set_trusted_devices_clock_for_tests(nullptr); }

    uint64_t writes() const { return ConfigScope::writes() - start_; }
    static std::string stored_text() {
        return with_config2([](const Config2& c) { return c.trusted_devices; });
    }
    // The list in the stored text, bypassing the cache.
    static TrustedDeviceList stored_list() {
        const auto decrypted = decrypt_stored_value(stored_text(), machine_key());
        EXPECT_TRUE(decrypted.decrypted);
        return *trusted_devices_from_json(decrypted.value);
    }
    static void put_stored_text(std::string text) {
        modify_config2([&](Config2& c) {
            c.trusted_devices = std::move(text);
            return true;
        });
    }
    // A restart: the records read from their files, the cache not loaded.
    static void restart() {
        ConfigScope::reload_records();
        reset_trusted_devices_cache_for_tests();
    }

    ConfigScope scope;
    uint64_t start_ = 0;
};

TEST_F(TrustedDevicesTest, NothingStoredIsAnEmptyListAndNotCached) {
    EXPECT_TRUE(trusted_devices().empty());
    EXPECT_EQ(trusted_devices_json(), "[]");
    EXPECT_EQ(writes(), 0u);
    // Not cached: a stored text that appears later is read.
    put_stored_text(
        encrypt_stored_value(*trusted_devices_to_json({device(1, NOW)}), 0x100000, machine_key()));
    EXPECT_EQ(trusted_devices(), TrustedDeviceList{device(1, NOW)});
}

TEST_F(TrustedDevicesTest, StoredEncryptedAndReadBackAfterARestart) {
    store_trusted_devices({device(1, NOW, "secret-host-name")});
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(korvel::testing::read_file(scope.config2_file()).find("secret-host-name"),
              std::string::npos);
    restart();
    EXPECT_EQ(trusted_devices(), TrustedDeviceList{device(1, NOW, "secret-host-name")});
}

TEST_F(TrustedDevicesTest, StoreDropsEntriesOlderThanNinetyDays) {
    store_trusted_devices(
        {device(1, NOW - NINETY_DAYS), device(2, NOW - NINETY_DAYS - 1), device(3, NOW)});
    const TrustedDeviceList kept{device(1, NOW - NINETY_DAYS), device(3, NOW)};
    EXPECT_EQ(trusted_devices(), kept);
    EXPECT_EQ(stored_list(), kept);
}

TEST_F(TrustedDevicesTest, CachedReadsAreNotFilteredButADecodingReadStoresTheShortenedList) {
    store_trusted_devices({device(1, NOW - NINETY_DAYS), device(3, NOW)});
    fake_now = NOW + 1;
    // From the cache: unfiltered, nothing written.
    EXPECT_EQ(trusted_devices().size(), 2u);
    EXPECT_EQ(writes(), 1u);
    restart();
    EXPECT_EQ(trusted_devices(), TrustedDeviceList{device(3, NOW)});
    EXPECT_EQ(writes(), 2u);
    EXPECT_EQ(stored_list(), TrustedDeviceList{device(3, NOW)});
}

TEST_F(TrustedDevicesTest, ClockBeforeTheEpochCountsAsZero) {
    fake_now = 0;
    store_trusted_devices({device(1, -NINETY_DAYS), device(2, -NINETY_DAYS - 1)});
    EXPECT_EQ(trusted_devices(), TrustedDeviceList{device(1, -NINETY_DAYS)});
}

TEST_F(TrustedDevicesTest, RemovingWritesEvenWhenNothingMatches) {
    store_trusted_devices({device(1, NOW), device(2, NOW)});
    remove_trusted_devices({{9, 9}, {1}});
    EXPECT_EQ(trusted_devices().size(), 2u);
    EXPECT_EQ(writes(), 2u);
    remove_trusted_devices({{1, 0xFF}});
    EXPECT_EQ(trusted_devices(), TrustedDeviceList{device(2, NOW)});
    EXPECT_EQ(stored_list(), TrustedDeviceList{device(2, NOW)});
}

TEST_F(TrustedDevicesTest, RemovingNothingStillDropsExpiredEntries) {
    store_trusted_devices({device(1, NOW), device(2, NOW)});
    fake_now = NOW + NINETY_DAYS + 1;
    remove_trusted_devices({});
    EXPECT_TRUE(trusted_devices().empty());
    EXPECT_EQ(writes(), 2u);
}

TEST_F(TrustedDevicesTest, HwidWrittenByHandAsTextIsStoredBackAsNumbers) {
    put_stored_text(encrypt_stored_value(R"([{"hwid":"abc","time":)" + std::to_string(NOW) +
                                             R"(,"id":"i","name":"n","platform":"p"}])",
                                         0x100000, machine_key()));
    EXPECT_EQ(trusted_devices()[0].hwid, (std::vector<uint8_t>{'a', 'b', 'c'}));
    remove_trusted_devices({});
    EXPECT_EQ(decrypt_stored_value(stored_text(), machine_key()).value,
              R"([{"hwid":[97,98,99],"time":)" + std::to_string(NOW) +
                  R"(,"id":"i","name":"n","platform":"p"}])");
}

TEST_F(TrustedDevicesTest, ListAboveTheSizeLimitIsNotStored) {
    store_trusted_devices({device(1, NOW, "previous")});
    const size_t base = trusted_devices_to_json({device(2, NOW, "")})->size();
    const TrustedDeviceList too_large{device(2, NOW, std::string(1'048'577 - base, 'x'))};
    ASSERT_EQ(trusted_devices_to_json(too_large)->size(), 1'048'577u);
    const uint64_t before = writes();
    LogCapture logs;
    store_trusted_devices(too_large);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Trusted devices too large: 1048577"});
    EXPECT_EQ(logs.records()[0].level, log::Level::Error);
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(trusted_devices(), TrustedDeviceList{device(1, NOW, "previous")});
    EXPECT_EQ(stored_list(), TrustedDeviceList{device(1, NOW, "previous")});

    const TrustedDeviceList at_limit{device(2, NOW, std::string(1'048'576 - base, 'x'))};
    store_trusted_devices(at_limit);
    EXPECT_EQ(trusted_devices(), at_limit);
    restart();
    EXPECT_EQ(trusted_devices(), at_limit);
}

TEST_F(TrustedDevicesTest, TextThatDoesNotDecryptIsNeitherCachedNorReplaced) {
    for (const std::string& text :
         {std::string("plain text"), std::string("00") + std::string(40, 'A')}) {
        put_stored_text(text);
        const uint64_t before = writes();
        EXPECT_TRUE(trusted_devices().empty());
        EXPECT_EQ(writes(), before);
        EXPECT_EQ(stored_text(), text);
    }
    // Not cached: a valid text put there meanwhile is read.
    put_stored_text(
        encrypt_stored_value(*trusted_devices_to_json({device(1, NOW)}), 0x100000, machine_key()));
    EXPECT_EQ(trusted_devices(), TrustedDeviceList{device(1, NOW)});
}

TEST_F(TrustedDevicesTest, UnreadableListIsCachedAsEmptyWithoutALogLine) {
    put_stored_text(encrypt_stored_value(R"([[[1],3,"i","n"]])", 0x100000, machine_key()));
    LogCapture logs;
    EXPECT_TRUE(trusted_devices().empty());
    EXPECT_TRUE(logs.messages().empty());
    // Cached: a changed stored text is not read until the next store.
    put_stored_text(
        encrypt_stored_value(*trusted_devices_to_json({device(1, NOW)}), 0x100000, machine_key()));
    EXPECT_TRUE(trusted_devices().empty());
}

TEST_F(TrustedDevicesTest, ReplacingConfig2KeepsTheCachedList) {
    store_trusted_devices({device(1, NOW)});
    Config2 replacement = config2_snapshot();
    replacement.trusted_devices = encrypt_stored_value("[]", 0x100000, machine_key());
    ASSERT_TRUE(replace_config2(replacement));
    EXPECT_EQ(trusted_devices(), TrustedDeviceList{device(1, NOW)});
    restart();
    EXPECT_TRUE(trusted_devices().empty());
}

TEST_F(TrustedDevicesTest, ChangingThePermanentPasswordClearsThem) {
    store_trusted_devices({device(1, NOW)});
    store_permanent_password("new-password");
    EXPECT_EQ(trusted_devices_json(), "[]");
    EXPECT_EQ(decrypt_stored_value(stored_text(), machine_key()).value, "[]");
}

}  // namespace
}  // namespace qel_common::config
