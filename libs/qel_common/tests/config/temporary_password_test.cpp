#include "qel_common/src/config/temporary_password.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "qel_common/src/config/config_identity.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/config/random_text.h"
#include "testsupport/config_scope.h"
#include "testsupport/log_capture.h"

namespace qel_common::password_security {
namespace {

using config::DIGIT_CHARS;
using config::OptionMap;
using config::PASSWORD_CHARS;
using korvel::testing::ConfigScope;
using korvel::testing::LogCapture;
using korvel::testing::set_layer;

struct LengthCase {
    const char* name;
    std::string option;
    size_t length;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const LengthCase& c, std::ostream* out) {
    *out << c.name;
}

class TemporaryPasswordLength : public ::testing::TestWithParam<LengthCase> {
  protected:
    ConfigScope scope;
};

TEST_P(TemporaryPasswordLength, OnlyExactly8Or10ChangeTheLength) {
    config::store_option("temporary-password-length", GetParam().option);
    for (int i = 0; i < 20; ++i) {
        const std::string password = make_temporary_password();
        EXPECT_EQ(password.size(), GetParam().length);
        EXPECT_EQ(password.find_first_not_of(PASSWORD_CHARS), std::string::npos) << password;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TemporaryPasswordLength,
                         ::testing::Values(LengthCase{"eight", "8", 8}, LengthCase{"ten", "10", 10},
                                           LengthCase{"twelve", "12", 6},
                                           LengthCase{"leading_zero", "08", 6},
                                           LengthCase{"leading_space", " 8", 6},
                                           LengthCase{"empty", "", 6}),
                         [](const auto& info) { return info.param.name; });

struct AlphabetCase {
    const char* name;
    std::string option;
    bool digits_only;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const AlphabetCase& c, std::ostream* out) {
    *out << c.name;
}

class TemporaryPasswordAlphabet : public ::testing::TestWithParam<AlphabetCase> {
  protected:
    ConfigScope scope;
};

TEST_P(TemporaryPasswordAlphabet, DigitsOnlyForExactlyY) {
    config::store_option("allow-numeric-one-time-password", GetParam().option);
    std::string all;
    for (int i = 0; i < 50; ++i)
        all += make_temporary_password();
    const std::string_view alphabet = GetParam().digits_only ? DIGIT_CHARS : PASSWORD_CHARS;
    EXPECT_EQ(all.find_first_not_of(alphabet), std::string::npos) << all;
    // 300 characters of the larger alphabet are all digits with negligible likelihood.
    if (!GetParam().digits_only) {
        EXPECT_NE(all.find_first_not_of(DIGIT_CHARS), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TemporaryPasswordAlphabet,
                         ::testing::Values(AlphabetCase{"upper_y", "Y", true},
                                           AlphabetCase{"lower_y", "y", false},
                                           AlphabetCase{"n", "N", false}),
                         [](const auto& info) { return info.param.name; });

TEST(TemporaryPassword, StaysUntilRenewed) {
    ConfigScope scope;
    const std::string first = temporary_password();
    EXPECT_EQ(temporary_password(), first);
    renew_temporary_password();
    const std::string second = temporary_password();
    EXPECT_NE(second, first);
    EXPECT_EQ(temporary_password(), second);
}

TEST(TemporaryPassword, NewLengthAppliesFromTheNextRenewal) {
    ConfigScope scope;
    const std::string current = temporary_password();
    config::store_option("temporary-password-length", "10");
    EXPECT_EQ(temporary_password(), current);
    renew_temporary_password();
    EXPECT_EQ(temporary_password().size(), 10u);
}

// Every file under the home folder, read whole.
std::string all_files(const std::filesystem::path& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            text += korvel::testing::read_file(entry.path());
    }
    return text;
}

TEST(TemporaryPassword, NeverReachesAFileOrALog) {
    ConfigScope scope;
    LogCapture logs(log::Level::Trace);
    renew_temporary_password();
    const std::string password = temporary_password();
    // Work that writes every record file meanwhile.
    config::store_option("verification-method", "use-temporary-password");
    config::store_permanent_password("other");
    config::store_unlock_pin("1");
    renew_temporary_password();
    const std::string next = temporary_password();
    const std::string files = all_files(scope.home().path());
    for (const std::string& secret : {password, next}) {
        EXPECT_EQ(files.find(secret), std::string::npos);
        for (const std::string& line : logs.messages())
            EXPECT_EQ(line.find(secret), std::string::npos);
    }
}

struct MethodCase {
    const char* name;
    std::string option;
    VerificationMode mode;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const MethodCase& c, std::ostream* out) {
    *out << c.name;
}

class VerificationMethod : public ::testing::TestWithParam<MethodCase> {
  protected:
    ConfigScope scope;
};

TEST_P(VerificationMethod, MapsTheWholeText) {
    config::store_option("verification-method", GetParam().option);
    EXPECT_EQ(verification_method(), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerificationMethod,
    ::testing::Values(
        MethodCase{"temporary", "use-temporary-password", VerificationMode::TemporaryOnly},
        MethodCase{"permanent", "use-permanent-password", VerificationMode::PermanentOnly},
        MethodCase{"code", "cm-code-only", VerificationMode::CodeOnly},
        MethodCase{"capitalised", "Use-temporary-password", VerificationMode::Both},
        MethodCase{"absent", "", VerificationMode::Both}),
    [](const auto& info) { return info.param.name; });

struct HideableCase {
    const char* name;
    OptionMap options;
    bool hideable;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const HideableCase& c, std::ostream* out) {
    *out << c.name;
}

class CmWindowHideable : public ::testing::TestWithParam<HideableCase> {
  protected:
    ConfigScope scope;
};

TEST_P(CmWindowHideable, NeedsAllThreeConditions) {
    // Through the default layer: every reading goes through option_value.
    set_layer(config::default_settings_map(), GetParam().options);
    EXPECT_EQ(cm_window_hideable(), GetParam().hideable);
}

const OptionMap ALL_THREE{{"approve-mode", "password"},
                          {"verification-method", "use-permanent-password"},
                          {"allow-hide-cm", "Y"}};

OptionMap without(const std::string& key, std::string replacement = {}) {
    OptionMap map = ALL_THREE;
    if (replacement.empty()) {
        map.erase(key);
    } else {
        map[key] = replacement;
    }
    return map;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CmWindowHideable,
    ::testing::Values(HideableCase{"all_three", ALL_THREE, true},
                      HideableCase{"method_absent", without("verification-method"), false},
                      HideableCase{"hide_off", without("allow-hide-cm", "N"), false},
                      HideableCase{"click_approval", without("approve-mode", "click"), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel_common::password_security
