/*
 * Checks how a user name lookup becomes text, with Unknown standing in for a failed lookup or for
 * bytes that are not valid UTF-8, and that the live lookup agrees with the password database.
 */
#include "src/platform/macos/user_name.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

using libkorvel::platform::macos::user_name_text;
using qel_common::Error;
using qel_common::ErrorKind;

TEST(UserName, TextOfTheLookup) {
    // Trailing NUL bytes are cut, so the five bytes of ann plus two NULs give ann, but a NUL
    // between letters stays. A lone c3 byte opens a two-byte UTF-8 sequence that is never
    // completed.
    const std::pair<qel_common::Result<std::string>, std::string> cases[] = {
        {std::string("ann"), "ann"},
        {std::string("Jos\xc3\xa9"), "Jos\xc3\xa9"},
        {std::string("ann\0\0", 5), "ann"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {std::string("ann\xff"), "Unknown"},
        {std::string("\xc3"), "Unknown"},
        {Error(ErrorKind::NotFound, "Null record"), "Unknown"},
        {Error(ErrorKind::NotFound, "Empty record"), "Unknown"},
        {Error::from_errno(EIO), "Unknown"},
    };
    for (const auto& [lookup, text] : cases) {
        EXPECT_EQ(user_name_text(lookup), text);
    }
}

TEST(UserName, TheEffectiveUser) {
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(libkorvel::platform::macos::current_user_name(), entry->pw_name);
}

}  // namespace
