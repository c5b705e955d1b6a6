/*
 * Exercises the stored form of secret values: sealing a text under the machine key, recognising
 * text that is already sealed, and opening it again. The fixture supplies a known machine
 * identifier, and helpers seal and open independently, so the tested code is compared with a
 * second implementation and not just with itself. Opening reports the value, whether it was
 * decrypted and whether it still needs to be stored. The last test checks the replacement of
 * malformed UTF-8 by itself.
 */
#include "qel_common/src/password_security/password_security.h"

#include <gtest/gtest.h>

#include "qel_common/src/config/config.h"
#include "qel_common/src/config/machine_uid.h"
#include "qel_common/src/utf8.h"
#include "tests/config/config_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_home.h"

namespace {

using namespace qel_common::password_security;
using config_test::FakeIoreg;
using korvel::testing::LogCapture;
using korvel::testing::TempHome;
using qel_common::config::machine_key;

// Every test runs with a known machine identifier.
class StoredValue : public config_test::KnownMachine {};

// The sizes add up as follows: the box is 16 bytes longer than the 6-byte text, and 22 bytes
// become 32 characters of padded base64 behind the two-character prefix.
TEST_F(StoredValue, IsPrefixedBase64OfASecretBoxUnderTheMachineKey) {
    const std::string stored = encrypt_stored_value("secret", 128, machine_key());
    EXPECT_EQ(stored, config_test::seal_stored("secret", key));
    EXPECT_EQ(config_test::open_stored(stored, key), "secret");
    // "00" + base64 of 16 + 6 bytes.
    EXPECT_EQ(stored.size(), 2u + 32u);
    // The nonce is fixed, so the same value gives the same text.
    EXPECT_EQ(encrypt_stored_value("secret", 128, machine_key()), stored);
    const DecryptedValue back = decrypt_stored_value(stored, machine_key());
    EXPECT_EQ(back.value, "secret");
    EXPECT_TRUE(back.decrypted);
    // needs_store is true only for plain text that has yet to be sealed, so a value that opened
    // correctly doesn't ask to be written again.
    EXPECT_FALSE(back.needs_store);
}

TEST_F(StoredValue, LengthLimitsCountCharacters) {
    const std::string ascii_128(128, 'a');
    const std::string ascii_129(129, 'a');
    // Each appended character takes two bytes, so this string is 256 bytes long but only 128
    // characters. A limit that counted bytes would refuse it.
    std::string two_byte_128;
    for (int i = 0; i < 128; ++i)
        two_byte_128 += "\xc3\xa9";
    EXPECT_EQ(config_test::open_stored(encrypt_stored_value(ascii_128, 128, machine_key()), key),
              ascii_128);
    // A text over the limit gives an empty string and is not cut short, so a caller can't tell it
    // from the result for an empty input.
    EXPECT_EQ(encrypt_stored_value(ascii_129, 128, machine_key()), "");
    EXPECT_EQ(config_test::open_stored(encrypt_stored_value(two_byte_128, 128, machine_key()), key),
              two_byte_128);
    EXPECT_EQ(encrypt_stored_value(two_byte_128 + "x", 128, machine_key()), "");
}

TEST_F(StoredValue, EmptyStaysEmpty) {
    EXPECT_EQ(encrypt_stored_value("", 128, machine_key()), "");
    const DecryptedValue back = decrypt_stored_value("", machine_key());
    EXPECT_EQ(back.value, "");
    EXPECT_FALSE(back.decrypted);
    EXPECT_FALSE(back.needs_store);
    // The byte-level function reports empty input as nullopt, while the string-level one returns
    // an empty string.
    EXPECT_EQ(encrypt_and_encode({}, machine_key()), std::nullopt);
}

TEST_F(StoredValue, AnAlreadyStoredValuePassesThroughWithALogLine) {
    const std::string stored = config_test::seal_stored("pin", key);
    // The capture has to exist before the call, or the log line would be missed.
    LogCapture log;
    // Even a limit that the plain text would break does not apply to it.
    EXPECT_EQ(encrypt_stored_value(stored, 1, machine_key()), stored);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "Duplicate encryption!");
    EXPECT_EQ(log.records()[0].target, "qel_common::password_security");
    EXPECT_EQ(log.records()[0].level, qel_common::log::Level::Error);
}

TEST_F(StoredValue, PlainTextsThatLookAlmostStoredAreEncrypted) {
    // Twenty base64 characters decode to 15 bytes, one fewer than the 16 that a box adds even to
    // an empty text, so this can't be a sealed value despite its prefix and valid base64.
    const std::string fifteen_bytes = "00" + std::string("AAAAAAAAAAAAAAAAAAAA");  // 15 bytes
    const std::string cases[] = {"00", "00abc", "00not base64!", fifteen_bytes,
                                 "01AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    // Such a text must come back whole, its leading "00" included, and be marked for storing.
    // Sealing it then has to treat that prefix as part of the text.
    for (const std::string& plain : cases) {
        EXPECT_FALSE(is_stored_form(plain)) << plain;
        const DecryptedValue back = decrypt_stored_value(plain, machine_key());
        EXPECT_EQ(back.value, plain);
        EXPECT_FALSE(back.decrypted) << plain;
        EXPECT_TRUE(back.needs_store) << plain;
        EXPECT_EQ(config_test::open_stored(encrypt_stored_value(plain, 128, machine_key()), key),
                  plain)
            << plain;
    }
}

// The text has the stored form but opens under no key at hand. It is returned as it is with
// needs_store false, so a caller isn't told to seal it a second time.
TEST_F(StoredValue, SealedOnAnotherMachineComesBackUnchanged) {
    const std::string foreign =
        config_test::seal_stored("secret", config_test::machine_key_of("11111111-2222-3333"));
    const DecryptedValue back = decrypt_stored_value(foreign, machine_key());
    EXPECT_EQ(back.value, foreign);
    EXPECT_FALSE(back.decrypted);
    EXPECT_FALSE(back.needs_store);
}

TEST_F(StoredValue, OpensUnderThePublicKeyThatStoodInForTheIdentifier) {
    std::vector<uint8_t> public_key(32);
    for (size_t i = 0; i < public_key.size(); ++i)
        public_key[i] = static_cast<uint8_t>(i + 1);
    qel_common::config::Config config;
    config.key_pair = {std::vector<uint8_t>(64, 7), public_key};
    // The configuration must be stored before the call, because the value is sealed under its
    // public key and not under the machine key passed in. Opening therefore depends on a second
    // key taken from the stored configuration.
    qel_common::config::store_config(config);
    std::array<uint8_t, 32> stand_in_key{};
    std::copy(public_key.begin(), public_key.end(), stand_in_key.begin());
    const DecryptedValue back =
        decrypt_stored_value(config_test::seal_stored("old", stand_in_key), machine_key());
    EXPECT_EQ(back.value, "old");
    EXPECT_TRUE(back.decrypted);
}

TEST_F(StoredValue, DecryptedBytesThatAreNotUtf8GetReplacementCharacters) {
    // FF and the cut-off E2 82 are one invalid part each, so two replacement characters appear.
    // The literal is split so that the letter b isn't read as a further hex digit.
    const DecryptedValue back = decrypt_stored_value(config_test::seal_stored("a\xff"
                                                                              "b\xe2\x82",
                                                                              key),
                                                     machine_key());
    EXPECT_TRUE(back.decrypted);
    EXPECT_EQ(back.value,
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xff", "\xef\xbf\xbd"},
        {"\xe2\x82", "\xef\xbf\xbd"},
        {"\xe2\x82"
         "A",
         "\xef\xbf\xbd"
         "A"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(qel_common::utf8_lossy(in), out);
}

}  // namespace
