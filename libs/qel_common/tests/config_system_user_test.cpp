/*
 * Compares the helpers for the effective user's login name and the host name with what getpwuid
 * and uname report; a failed helper shows up as "<error>".
 */
#include "qel_common/src/system_user.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(SystemUser, NamesTheEffectiveUserAndTheHost) {
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(qel_common::effective_user_login_name().value_or(std::string("<error>")),
              entry->pw_name);
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(qel_common::host_name().value_or(std::string("<error>")), names.nodename);
}

}  // namespace
