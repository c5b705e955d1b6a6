// Decoding, signature opening and the sorting of settings into layers, without the process-wide
// layers: every case here works on maps of its own.

#include <gtest/gtest.h>

#include <sodium.h>

#include "src/custom_client/custom_client_config.h"
#include "src/custom_client/setting_key_tables.h"
#include "testsupport/custom_config_signer.h"

namespace libkorvel::common {
namespace {

using Bytes = std::vector<uint8_t>;

struct Base64Case {
    const char* name;
    std::string text;
    std::optional<Bytes> expected;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const Base64Case& c, std::ostream* out) {
    *out << c.name;
}

class CustomConfigBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(CustomConfigBase64, DecodesOnlyCanonicalStandardBase64) {
    EXPECT_EQ(decode_custom_config_base64(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CustomConfigBase64,
    ::testing::Values(Base64Case{"full_block", "QUJD", Bytes{'A', 'B', 'C'}},
                      Base64Case{"two_pads", "QQ==", Bytes{'A'}},
                      Base64Case{"one_pad", "QUI=", Bytes{'A', 'B'}},
                      Base64Case{"empty", "", Bytes{}},
                      Base64Case{"standard_alphabet", "+/8=", Bytes{0xFB, 0xFF}},
                      Base64Case{"padding_missing", "QQ", std::nullopt},
                      Base64Case{"padding_short", "QQ=", std::nullopt},
                      Base64Case{"padding_extra", "QUI==", std::nullopt},
                      Base64Case{"trailing_bits_set", "QR==", std::nullopt},
                      Base64Case{"url_safe_alphabet", "-_8=", std::nullopt},
                      Base64Case{"line_break_inside", "QUJD\nQUJD", std::nullopt},
                      Base64Case{"crlf_inside", "QUJD\r\nQUJD", std::nullopt},
                      Base64Case{"space_inside", "QUJD QUJD", std::nullopt},
                      Base64Case{"trailing_newline", "QUJD\n", std::nullopt},
                      Base64Case{"data_after_padding", "QQ==QUJD", std::nullopt}),
    [](const auto& info) { return info.param.name; });

Bytes signed_bytes(std::string_view document, const korvel::testing::SigningKey& key) {
    return *decode_custom_config_base64(korvel::testing::sign_custom_config(document, key));
}

TEST(CustomConfigSignature, OpensWithTheSigningKeyOnly) {
    const auto& key = korvel::testing::test_signing_key();
    const Bytes signed_message = signed_bytes(R"({"app-name":"x"})", key);

    EXPECT_EQ(open_signed_message(signed_message, key.public_key), R"({"app-name":"x"})");
    EXPECT_EQ(open_signed_message(signed_message, korvel::testing::random_signing_key().public_key),
              std::nullopt);

    Bytes tampered = signed_message;
    tampered.back() ^= 1;
    EXPECT_EQ(open_signed_message(tampered, key.public_key), std::nullopt);

    EXPECT_EQ(open_signed_message(signed_bytes("", key), key.public_key), std::string());
    const Bytes short_message(signed_message.begin(), signed_message.begin() + 63);
    EXPECT_EQ(open_signed_message(short_message, key.public_key), std::nullopt);
}

TEST(SettingKeyTables, OnlyDisplayKeysHoldUnderscores) {
    for (auto key : LOCAL_SETTING_KEYS)
        EXPECT_EQ(key.find('_'), key.npos) << key;
    for (auto key : SERVICE_SETTING_KEYS)
        EXPECT_EQ(key.find('_'), key.npos) << key;
    for (auto key : FIXED_SETTING_KEYS)
        EXPECT_EQ(key.find('_'), key.npos) << key;
}

using Map = qel_common::StringMap;

struct SortCase {
    const char* name;
    SettingsSection section;
    Map display, local, settings, fixed;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const SortCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsSorting : public ::testing::TestWithParam<SortCase> {};

TEST_P(SettingsSorting, LandsInTheLayersOfItsTable) {
    const SortCase& c = GetParam();
    Map display, local, settings, fixed;
    sort_settings_section(c.section, build_setting_key_aliases(),
                          SectionLayers{display, local, settings, fixed});
    EXPECT_EQ(display, c.display);
    EXPECT_EQ(local, c.local);
    EXPECT_EQ(settings, c.settings);
    EXPECT_EQ(fixed, c.fixed);
}

// A name that no table knows lands under both spellings in all four layers.
SortCase everywhere(const char* name, SettingsSection section, const std::string& dashed,
                    const std::string& underscored, const std::string& value) {
    const Map both{{dashed, value}, {underscored, value}};
    return SortCase{name, std::move(section), both, both, both, both};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSorting,
    ::testing::Values(
        SortCase{
            "display_key_by_its_alias", {{"view-only", "Y"}}, {{"view_only", "Y"}}, {}, {}, {}},
        everywhere("display_key_as_written_matches_no_table", {{"view_only", "Y"}}, "view-only",
                   "view_only", "Y"),
        SortCase{"service_key", {{"enable-keyboard", "N"}}, {}, {}, {{"enable-keyboard", "N"}}, {}},
        everywhere("service_key_with_underscores", {{"enable_keyboard", "N"}}, "enable-keyboard",
                   "enable_keyboard", "N"),
        SortCase{"key_of_two_tables_goes_to_display",
                 {{"touch-mode", "Y"}},
                 {{"touch-mode", "Y"}},
                 {},
                 {},
                 {}},
        SortCase{"local_key", {{"lang", "fr"}}, {}, {{"lang", "fr"}}, {}, {}},
        SortCase{
            "fixed_key", {{"disable-unlock-pin", "Y"}}, {}, {}, {}, {{"disable-unlock-pin", "Y"}}},
        everywhere("unknown_key_mixed_spelling", {{"a_b-c", "1"}}, "a-b-c", "a_b_c", "1"),
        SortCase{"non_strings_are_skipped",
                 {{"enable-keyboard", std::nullopt}, {"lang", std::nullopt}},
                 {},
                 {},
                 {},
                 {}},
        // "view-only" sorts before "view_only", so the second lands last on "view_only".
        everywhere("later_name_in_byte_order_wins",
                   {{"view-only", "first"}, {"view_only", "second"}}, "view-only", "view_only",
                   "second")),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace libkorvel::common
