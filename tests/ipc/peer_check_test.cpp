// Which peers the service trusts: root and its own user whatever they run, any other user only
// with an executable inside the service's own bundle (for the tests: the folder of the test
// binary, which lies in no Contents/MacOS).

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "osapi/src/process/executable_path.h"
#include "src/ipc/peer_check.h"
#include "testsupport/service_process.h"

namespace libkorvel::ipc {
namespace {

// A uid that is neither root nor ours.
constexpr uid_t kStranger = 54321;

class Process {
  public:
    // A fork of this test binary, so its executable lies in the bundle.
    static Process copy() {
        Process p;
        p.pid_ = ::fork();
        if (p.pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
        return p;
    }
    static Process sleeper() {
        Process p;
        const char* argv[] = {"sleep", "30", nullptr};
        if (::posix_spawnp(&p.pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0)
            p.pid_ = -1;
        return p;
    }
    Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    Process() = default;
    pid_t pid_ = -1;
};

TEST(PeerCheck, TheBundleOutsideContentsIsTheExecutablesFolder) {
    EXPECT_EQ(own_bundle_folder(), osapi::process::current_executable_path()->parent_path());
}

TEST(PeerCheck, RootAndOwnUserAlwaysOtherUsersOnlyFromInsideTheBundle) {
    const Process copy = Process::copy();
    const Process sleeper = Process::sleeper();
    ASSERT_GT(copy.pid(), 0);
    ASSERT_GT(sleeper.pid(), 0);
    const pid_t gone = korvel::testing::pid_of_an_ended_process();
    struct Case {
        const char* name;
        PeerCredentials peer;
        bool trusted;
    };
    const Case cases[] = {
        {"root running anything", {sleeper.pid(), 0}, true},
        {"our own user running anything", {sleeper.pid(), ::geteuid()}, true},
        {"our own user, process gone", {gone, ::geteuid()}, true},
        {"another user inside the bundle", {copy.pid(), kStranger}, true},
        {"another user outside the bundle", {sleeper.pid(), kStranger}, false},
        {"another user, process gone", {gone, kStranger}, false},
        {"another user, no process", {0, kStranger}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_trusted_peer(c.peer), c.trusted) << c.name;
}

TEST(PeerCheck, CredentialsOfBothEndsOfASocketPair) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const auto peer = peer_credentials(fds[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peer_credentials(-1));
}

}  // namespace
}  // namespace libkorvel::ipc
