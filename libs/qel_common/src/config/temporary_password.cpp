#include "qel_common/src/config/temporary_password.h"

#include <sodium.h>

#include <mutex>
#include <shared_mutex>

#include "qel_common/src/config/options.h"
#include "qel_common/src/config/random_text.h"

namespace qel_common::password_security {

namespace {

struct TemporaryPasswordValue {
    std::shared_mutex mutex;
    std::string password;
};

// Created with its first password on first use; never destroyed.
TemporaryPasswordValue& temporary_password_value() {
    static auto* value = new TemporaryPasswordValue{{}, make_temporary_password()};
    return *value;
}

}  // namespace

std::string make_temporary_password() {
    const std::string length_option = config::option_value("temporary-password-length");
    const size_t length = length_option == "10" ? 10 : length_option == "8" ? 8 : 6;
    const bool numeric = config::option_value("allow-numeric-one-time-password") == "Y";
    return config::random_text(length, numeric ? config::DIGIT_CHARS : config::PASSWORD_CHARS);
}

void renew_temporary_password() {
    std::string fresh = make_temporary_password();
    TemporaryPasswordValue& value = temporary_password_value();
    {
        std::unique_lock lock(value.mutex);
        value.password.swap(fresh);
    }
    // The old password leaves no copy behind in freed memory.
    sodium_memzero(fresh.data(), fresh.size());
}

std::string temporary_password() {
    TemporaryPasswordValue& value = temporary_password_value();
    std::shared_lock lock(value.mutex);
    return value.password;
}

VerificationMode verification_method() {
    const std::string method = config::option_value("verification-method");
    if (method == "use-temporary-password")
        return VerificationMode::TemporaryOnly;
    if (method == "use-permanent-password")
        return VerificationMode::PermanentOnly;
    if (method == "cm-code-only")
        return VerificationMode::CodeOnly;
    return VerificationMode::Both;
}

bool cm_window_hideable() {
    return config::option_value("approve-mode") == "password" &&
           verification_method() == VerificationMode::PermanentOnly &&
           config::option_value("allow-hide-cm") == "Y";
}

}  // namespace qel_common::password_security
