#pragma once
// The one-time password and the options that say how peers are verified. The password lives in
// memory only: it is never written to a file or a log, so every start begins with a new one.
//
// It belongs to password_security by name, but it reads the options, so it sits here with the
// store: the sealing half of password_security, which the store uses, needs nothing of the store.

#include <string>

namespace qel_common::password_security {

enum class VerificationMode { TemporaryOnly = 0, PermanentOnly = 1, Both = 2, CodeOnly = 3 };

// A new password: 10 or 8 characters when "temporary-password-length" is exactly "10" or "8",
// else 6; digits only when "allow-numeric-one-time-password" is exactly "Y".
std::string make_temporary_password();
// Replaces the current one-time password by a new one.
void renew_temporary_password();
// A copy of the current one-time password; the first call of the process makes it.
std::string temporary_password();

// "verification-method": "use-temporary-password", "use-permanent-password", "cm-code-only", and
// Both for anything else.
VerificationMode verification_method();
// Whether the connection-manager window may be hidden: approval by password, the permanent
// password only, and "allow-hide-cm" on.
bool cm_window_hideable();

}  // namespace qel_common::password_security
