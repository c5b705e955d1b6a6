// Which peers the service admits: root, its own user, and a peer whose effective group is the
// application's group, all as the kernel recorded them for the socket; the group looked up by the
// application's name once, and none for a name that cannot name a group.

#include <grp.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "src/ipc/wire/peer_check.h"
#include "tests/ipc/ipc_test_support.h"
#include "testsupport/frame_client.h"
#include "testsupport/throwaway_user.h"

namespace libkorvel::ipc {
namespace {

using korvel::testing::FrameClient;
using korvel::testing::ListeningProcess;
using korvel::testing::ScopedAppName;
using korvel::testing::ThrowawayGroup;
using korvel::testing::ThrowawayUser;

TEST(PeerCheck, CredentialsOfBothEndsOfASocketPair) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const auto peer = peer_credentials(fds[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peer_credentials(-1));
}

TEST(PeerCheck, RootTheOwnUserAndTheGroupAsEffectiveGroupAreAdmitted) {
    constexpr uid_t kOwn = 501;
    constexpr gid_t kGroup = 998;
    const PeerRule with_group(kOwn, kGroup);
    const PeerRule without_group(kOwn, std::nullopt);
    struct Case {
        const char* name;
        PeerCredentials peer;
        bool with_group;
        bool without_group;
        bool root_or_own;
    };
    const Case cases[] = {
        {"root", {10, 0, 0}, true, true, true},
        {"root in another group", {10, 0, 20}, true, true, true},
        {"the own user", {10, kOwn, 20}, true, true, true},
        {"another user in the group", {10, 1000, kGroup}, true, false, false},
        {"another user", {10, 1000, 1000}, false, false, false},
        {"another user whose uid is the group's number", {10, kGroup, 1000}, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with_group.admits(c.peer), c.with_group) << c.name;
        EXPECT_EQ(without_group.admits(c.peer), c.without_group) << c.name;
        EXPECT_EQ(with_group.is_root_or_own(c.peer), c.root_or_own) << c.name;
    }
}

TEST(PeerCheck, NamesThatCanNameAGroup) {
    const std::pair<std::string, bool> cases[] = {
        {"korvel", true},
        {"Acme", true},
        {"acme.remote", true},
        {"acme-r_2$", true},
        {"1acme", true},
        {"\xc3\xbc", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"", false},
        {"Acme Remote", false},
        {"-acme", false},
        {"+acme", false},
        {"~acme", false},
        {"a:b", false},
        {"a,b", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(can_be_group_name(name), valid) << name;
}

TEST(PeerCheck, TheApplicationsGroupIsTheSystemGroupOfItsNameLookedUpOnce) {
    ScopedAppName app;
    const uid_t own = ::geteuid();
    const std::string uids = own == 0 ? "uid 0" : "uid 0, uid " + std::to_string(own);
    // Looked up before the group exists: the rule stays without it for this name.
    EXPECT_EQ(application_peer_rule().summary(), uids + " only: there is no group " + app.name());
    ThrowawayGroup group(app.name());
    if (!group.available())
        GTEST_SKIP() << group.why_not();
    EXPECT_FALSE(application_peer_rule().group());

    const PeerRule fresh = PeerRule::for_application(app.name());
    EXPECT_EQ(fresh.group(), group.gid());
    EXPECT_EQ(fresh.summary(),
              uids + " and group " + app.name() + " (gid " + std::to_string(group.gid()) + ")");
    EXPECT_EQ(PeerRule::for_application("Acme Remote").summary(),
              uids + " only: the application name \"Acme Remote\" cannot name a group");
    ScopedAppName other;
    ThrowawayGroup other_group(other.name());
    ASSERT_TRUE(other_group.available()) << other_group.why_not();
    EXPECT_EQ(application_peer_rule().group(), other_group.gid());
}

// A group of the application's name that is no system group was made for something else: root's
// group, a fixed group such as "users", a user's private group. It admits nobody.
TEST(PeerCheck, AGroupOfTheNameThatIsNoSystemGroupIsNotTaken) {
    const uid_t own = ::geteuid();
    const std::string uids = own == 0 ? "uid 0" : "uid 0, uid " + std::to_string(own);
    std::vector<std::string> names = {"root"};
    if (const group* users = ::getgrnam("users"); users && users->gr_gid < 101)
        names.push_back("users");
    ThrowawayUser user;
    if (user.available() && ::getgrnam(user.name().c_str()))
        names.push_back(user.name());  // the private group that useradd made with the user
    for (const std::string& name : names) {
        const group* entry = ::getgrnam(name.c_str());
        ASSERT_NE(entry, nullptr) << name;
        const PeerRule rule = PeerRule::for_application(name);
        EXPECT_FALSE(rule.group()) << name;
        EXPECT_EQ(rule.summary(), uids + " only: the group " + name + " (gid " +
                                      std::to_string(entry->gr_gid) + ") is not a system group");
    }
}

// A listening socket made by a child that has become another user (with or without the
// application's group) or stays root; the listener is believed by the credentials it listened
// with.
TEST(PeerCheck, AListenerIsBelievedByTheCredentialsItListenedWith) {
    ThrowawayUser user;
    if (!user.available())
        GTEST_SKIP() << user.why_not();
    ScopedAppName app;
    ThrowawayGroup group(app.name());
    ASSERT_TRUE(group.available()) << group.why_not();
    std::filesystem::create_directories(app.socket_folder());
    std::filesystem::permissions(app.socket_folder(), std::filesystem::perms::all);
    const std::string path = app.socket_path("");
    struct Case {
        const char* name;
        const ThrowawayUser* user;
        ThrowawayUser::Groups groups;
        bool believed;
    };
    const Case cases[] = {
        {"another user", &user, {}, false},
        {"another user with the group as effective group", &user, {group.gid(), {}}, true},
        {"another user in the group who has not switched to it",
         &user,
         {std::nullopt, {group.gid()}},
         false},
        {"root", nullptr, {}, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        const ListeningProcess listener(path, c.user, c.groups);
        ASSERT_TRUE(listener.listening()) << c.name;
        FrameClient client(path);
        ASSERT_TRUE(client.connected()) << c.name;
        EXPECT_EQ(is_trusted_listener(client.fd()), c.believed) << c.name;
    }
}

}  // namespace
}  // namespace libkorvel::ipc
