#include "qel_common/src/config/system_user.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(SystemUser, NamesTheEffectiveUserAndTheHost) {
    const auto name = qel_common::config::effective_user_login_name();
    // Containers may run under a user id without a password-database entry.
    if (const passwd* entry = getpwuid(geteuid())) {
        EXPECT_EQ(name.value_or(std::string("<error>")), entry->pw_name);
    } else {
        ASSERT_FALSE(name.ok());
        EXPECT_EQ(name.error().kind(), qel_common::ErrorKind::NotFound);
        EXPECT_EQ(name.error().message(), "Null record");
    }
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(qel_common::config::host_name().value_or(std::string("<error>")), names.nodename);
}

TEST(SystemUser, AUserIdWithoutAnEntryIsANullRecord) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take on another user id";
    uid_t unused = 54321;
    while (getpwuid(unused) != nullptr)
        ++unused;
    const pid_t pid = fork();
    if (pid == 0) {
        if (seteuid(unused) != 0)
            _exit(2);
        const auto name = qel_common::config::effective_user_login_name();
        _exit(!name.ok() && name.error().kind() == qel_common::ErrorKind::NotFound &&
                      name.error().message() == "Null record"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UserName, TextOfTheLookup) {
    const std::pair<qel_common::Result<std::string>, std::string> cases[] = {
        {std::string("ann"), "ann"},
        {std::string("Jos\xc3\xa9"), "Jos\xc3\xa9"},
        {std::string("ann\0\0", 5), "ann"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {std::string("ann\xff"), "Unknown"},
        {std::string("\xc3"), "Unknown"},
        {qel_common::Error(qel_common::ErrorKind::NotFound, "Null record"), "Unknown"},
        {qel_common::Error(qel_common::ErrorKind::NotFound, "Empty record"), "Unknown"},
        {qel_common::Error::from_errno(EIO), "Unknown"},
    };
    for (const auto& [lookup, text] : cases) {
        EXPECT_EQ(qel_common::config::user_name_text(lookup), text);
    }
}

TEST(UserName, TheEffectiveUser) {
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(qel_common::config::current_user_name(), entry->pw_name);
}

}  // namespace
