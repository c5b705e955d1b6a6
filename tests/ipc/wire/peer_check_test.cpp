// Which peers the service trusts: root and its own user whatever they run, any other user only
// when every process holding its end of the socket runs the service's own code (for the tests:
// the test binary, which lies in no Contents/MacOS, so it is the only trusted file), untraced and
// with nothing mapped from outside the root-owned system libraries.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "osapi/src/process/executable_path.h"
#include "src/ipc/wire/peer_check.h"
#include "testsupport/service_process.h"
#include "testsupport/temp_home.h"

namespace libkorvel::ipc {
namespace {

// A uid that is neither root nor ours.
constexpr uid_t kStranger = 54321;

class Process {
  public:
    // A fork of this test binary that runs `before` first and then waits to be killed; the
    // parent returns once `before` has run.
    static Process copy(const std::function<void()>& before = [] {}) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return Process();
        Process p;
        p.pid_ = ::fork();
        if (p.pid_ == 0) {
            before();
            (void)!::write(ready[1], "x", 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        return p;
    }
    // `sleep`, which holds `inherited` when it is a descriptor.
    static Process sleeper(int inherited = -1) {
        Process p;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (inherited >= 0)
            posix_spawn_file_actions_adddup2(&actions, inherited, 9);
        const char* argv[] = {"sleep", "30", nullptr};
        if (::posix_spawnp(&p.pid_, "sleep", &actions, nullptr, const_cast<char**>(argv),
                           environ) != 0)
            p.pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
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

// The system's copy of a small library, and one of it outside the system's folders.
struct Library {
    std::filesystem::path system;
    std::filesystem::path copy;
};
Library zlib(const korvel::testing::TempHome& folder) {
    for (const char* path :
         {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1",
          "/usr/lib/aarch64-linux-gnu/libz.so.1", "/usr/lib/libz.so.1"}) {
        if (std::filesystem::exists(path)) {
            const auto copy = folder.path() / "libz.so.1";
            std::filesystem::copy_file(path, copy);
            return {path, copy};
        }
    }
    return {};
}

TEST(PeerCheck, CodeIsTrustedByTheFileItRunsFromNotByItsPath) {
    korvel::testing::TempHome folder;
    const Library library = zlib(folder);
    if (library.system.empty())
        GTEST_SKIP() << "no libz to map";
    const Process copy = Process::copy();
    const Process with_system_library =
        Process::copy([&] { (void)::dlopen(library.system.c_str(), RTLD_NOW); });
    const Process with_own_library =
        Process::copy([&] { (void)::dlopen(library.copy.c_str(), RTLD_NOW); });
    const Process traced =
        Process::copy([] { (void)::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); });
    const Process sleeper = Process::sleeper();
    struct Case {
        const char* name;
        pid_t pid;
        bool trusted;
    };
    const Case cases[] = {
        {"the service's own executable", copy.pid(), true},
        {"with a system library loaded", with_system_library.pid(), true},
        {"with a library from elsewhere loaded", with_own_library.pid(), false},
        {"traced", traced.pid(), false},
        {"another program", sleeper.pid(), false},
        {"a process that is gone", korvel::testing::pid_of_an_ended_process(), false},
    };
    for (const Case& c : cases) {
        ASSERT_GT(c.pid, 0) << c.name;
        EXPECT_EQ(runs_trusted_code(c.pid), c.trusted) << c.name;
    }
}

TEST(PeerCheck, RootAndOwnUserAlwaysOtherUsersOnlyWhenEveryHolderRunsTrustedCode) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // This process holds both ends; as far as these checks go its uid is another user's.
    const auto nobody = [](uid_t) { return false; };
    const auto everybody = [](uid_t) { return true; };
    const PeerCredentials stranger{::getpid(), kStranger};
    EXPECT_TRUE(is_trusted_peer(fds[0], {0, 0}));
    EXPECT_TRUE(is_trusted_peer(fds[0], {0, ::geteuid()}));
    EXPECT_TRUE(is_trusted_peer(fds[0], stranger, nobody));
    {
        // Another program holds the peer's end too, as after a connect, fork and exec (spawn
        // returns once the child runs the program).
        const Process sleeper = Process::sleeper(fds[1]);
        ASSERT_GT(sleeper.pid(), 0);
        EXPECT_FALSE(is_trusted_peer(fds[0], stranger, nobody));
        EXPECT_TRUE(is_trusted_peer(fds[0], stranger, everybody));
        // Seen from the other end, the holder of fds[0] is this process alone.
        EXPECT_TRUE(is_trusted_peer(fds[1], stranger, nobody));
    }
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(is_trusted_peer(-1, stranger, nobody));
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
