#include "src/ipc/wire/ipc_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/ipc/ipc_test_support.h"
#include "testsupport/frame_client.h"
#include "testsupport/full_backlog.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_home.h"
#include "testsupport/throwaway_user.h"

namespace {

namespace fs = std::filesystem;
using korvel::testing::FrameClient;
using korvel::testing::LogCapture;
using korvel::testing::read_file;
using korvel::testing::ScopedAppName;
using korvel::testing::TestRuntime;
using korvel::testing::write_file;
using libkorvel::ipc::IpcAcceptor;
using ListenerResult = qel_common::Result<IpcAcceptor>;

// A listening socket at the path that accepts (the kernel completes connections on its backlog).
int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// A socket file that nobody serves any more.
void leave_stale_socket(const std::string& path) {
    ::close(listen_at(path));
}

pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A live process whose executable has another name than this one.
class OtherProgram {
  public:
    OtherProgram() {
        char sleep[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start sleep");
        }
    }
    ~OtherProgram() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

mode_t mode_of(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class IpcListenerTest : public ::testing::Test {
  protected:
    IpcListenerTest() {
        fs::create_directories(app_.socket_folder());
        path_ = app_.socket_path();
    }
    ListenerResult open() { return runtime_.run(libkorvel::ipc::open_ipc_listener("_service")); }
    std::string pid_file() const { return path_ + ".pid"; }
    static std::string own_pid() { return std::to_string(::getpid()); }

    ScopedAppName app_;
    TestRuntime runtime_;
    std::string path_;
};

TEST_F(IpcListenerTest, StartsWithoutPidFileAndWritesOne) {
    LogCapture logs;
    auto listener = open();
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    EXPECT_EQ(read_file(pid_file()), own_pid());
    EXPECT_EQ(mode_of(path_), 0777u);
    EXPECT_EQ(mode_of(pid_file()), 0644u);
    EXPECT_TRUE(logs.contains("Started ipc_service server at path: " + path_));
    EXPECT_EQ(::fcntl(listener->native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// The stale-socket rule: the file stays only for a live copy of this program that accepts on it
// as root or as this process's user.
TEST_F(IpcListenerTest, StaleSocketCases) {
    OtherProgram other;
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> pid_text;  // none: no pid file
        bool live_listener;
        bool kept;
    };
    const Case cases[] = {
        {"no pid file", [] { return std::nullopt; }, true, false},
        {"dead pid", [] { return std::to_string(dead_pid()); }, false, false},
        {"pid with a line end", [] { return own_pid() + "\n"; }, true, false},
        {"live process of another name", [&] { return std::to_string(other.pid()); }, true, false},
        {"live copy without listener", [] { return own_pid(); }, false, false},
        {"live copy", [] { return "+" + own_pid(); }, true, true},
        {"zero", [] { return std::string("0"); }, true, false},
        {"negative", [] { return "-" + own_pid(); }, true, false},
        {"lone plus", [] { return std::string("+"); }, true, false},
        {"blank before", [] { return " " + own_pid(); }, true, false},
        {"overflow", [] { return std::string("99999999999999999999999"); }, true, false},
        {"empty", [] { return std::string(); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        fs::remove(pid_file());
        const int live = c.live_listener ? listen_at(path_) : -1;
        if (!c.live_listener)
            leave_stale_socket(path_);
        if (auto text = c.pid_text())
            write_file(pid_file(), *text);

        LogCapture logs;
        auto listener = open();
        if (c.kept) {
            ASSERT_FALSE(listener.ok());
            EXPECT_EQ(listener.error().kind(), qel_common::ErrorKind::AddrInUse);
            EXPECT_TRUE(logs.contains("Failed to start ipc_service server at path " + path_ +
                                      ": Address already in use (os error 98)"));
            // The other instance still owns the path.
            FrameClient client(path_);
            EXPECT_TRUE(client.connected());
        } else {
            ASSERT_TRUE(listener.ok()) << listener.error().message();
            EXPECT_EQ(read_file(pid_file()), own_pid());
        }
        if (live >= 0)
            ::close(live);
    }
}

// A live copy of this program (a fork of the test) that listens at the path as another user,
// with or without the application's group, and a pid file naming it: not a running copy of
// ours, whoever it is, so its socket is replaced.
TEST_F(IpcListenerTest, ACopyListeningAsAnotherUserIsReplaced) {
    korvel::testing::ThrowawayUser user;
    if (!user.available())
        GTEST_SKIP() << user.why_not();
    korvel::testing::ThrowawayGroup group(app_.name());
    ASSERT_TRUE(group.available()) << group.why_not();
    ASSERT_EQ(::chmod(app_.socket_folder().c_str(), 01777), 0);
    for (const auto& groups : {korvel::testing::ThrowawayUser::Groups{},
                               korvel::testing::ThrowawayUser::Groups{group.gid(), {}}}) {
        fs::remove(path_);
        const korvel::testing::ListeningProcess copy(path_, &user, groups);
        ASSERT_TRUE(copy.listening());
        write_file(pid_file(), std::to_string(copy.pid()));
        auto listener = open();
        EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error().message());
        EXPECT_EQ(read_file(pid_file()), own_pid());
        struct stat info {};
        EXPECT_EQ(::lstat(path_.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
}

// A listener whose backlog stays full for the whole probe is alive but cannot be asked for its
// credentials: its socket file, which only its binder (or root) can have put in this folder,
// stands for them. A running copy of ours keeps the path; another user's listener does not.
TEST_F(IpcListenerTest, AListenerWithAFullBacklogIsJudgedByItsSocketFile) {
    korvel::testing::ThrowawayUser user;
    if (!user.available())
        GTEST_SKIP() << user.why_not();
    ASSERT_EQ(::chmod(app_.socket_folder().c_str(), 01777), 0);
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "ours" : "another user's");
        fs::remove(path_);
        std::optional<korvel::testing::ListeningProcess> theirs;
        int own = -1;
        if (ours) {
            own = listen_at(path_);
        } else {
            theirs.emplace(path_, &user);
            ASSERT_TRUE(theirs->listening());
        }
        write_file(pid_file(), ours ? own_pid() : std::to_string(theirs->pid()));
        std::optional<korvel::testing::FullBacklog> full(path_);
        ASSERT_TRUE(full->full());
        auto listener = open();
        if (ours) {
            ASSERT_FALSE(listener.ok());
            EXPECT_EQ(listener.error().kind(), qel_common::ErrorKind::AddrInUse);
        } else {
            EXPECT_TRUE(listener.ok()) << listener.error().message();
            EXPECT_EQ(read_file(pid_file()), own_pid());
        }
        full.reset();
        if (own >= 0)
            ::close(own);
    }
}

// Replacing a stale socket leaves no moment in which the path is free: someone binding it in a
// tight loop meanwhile never gets it, and the path is the service's socket afterwards.
TEST_F(IpcListenerTest, AStaleSocketIsReplacedWithoutFreeingThePath) {
    // A closed listener leaves its socket file: from here on the path always holds a stale one.
    leave_stale_socket(path_);
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread squatter([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        while (!stop) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                ++taken;
            ::close(fd);
        }
    });
    for (int round = 0; round < 20 && taken == 0; ++round) {
        auto listener = open();
        if (!listener.ok()) {
            ADD_FAILURE() << "round " << round << ": " << listener.error().message();
            break;
        }
        FrameClient client(path_);
        EXPECT_TRUE(client.connected());
        EXPECT_GE(::accept(listener->native_handle(), nullptr, nullptr), 0) << "round " << round;
        listener->close();
    }
    stop = true;
    squatter.join();
    EXPECT_EQ(taken, 0);
    // No temporary name is left behind in the folder.
    for (const auto& entry : fs::directory_iterator(app_.socket_folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// A service that is not root uses a socket folder only when it or root owns it: the owner of a
// sticky folder could remove its socket.
TEST_F(IpcListenerTest, AServiceThatIsNotRootRefusesAFolderOfAnotherUser) {
    korvel::testing::ThrowawayUser user;
    if (!user.available())
        GTEST_SKIP() << user.why_not();
    const std::string folder = app_.socket_folder();
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    struct Case {
        const char* name;
        uid_t owner;
        bool usable;
    };
    const Case cases[] = {
        {"another user's", user.uid() + 1, false},
        {"its own", user.uid(), true},
        {"root's", 0, true},
    };
    for (const auto& c : cases) {
        fs::remove(path_);
        fs::remove(pid_file());
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0) << c.name;
        const std::string refusal = "socket folder " + folder + " belongs to another user";
        const int outcome = user.run_as([&] {
            TestRuntime runtime;
            auto listener = runtime.run(libkorvel::ipc::open_ipc_listener("_service"));
            if (listener.ok())
                return 1;
            return listener.error().message() == refusal ? 0 : 2;
        });
        EXPECT_EQ(outcome, c.usable ? 1 : 0) << c.name;
    }
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
}

// In root's sticky folder a service that is not root cannot replace what anybody else put at the
// socket's or the pid file's name, so it does not start there, and says which name holds it;
// what is its own it replaces.
TEST_F(IpcListenerTest, AServiceThatIsNotRootRefusesNamesItCannotReplace) {
    korvel::testing::ThrowawayUser user;
    if (!user.available())
        GTEST_SKIP() << user.why_not();
    korvel::testing::ThrowawayUser other;
    ASSERT_TRUE(other.available()) << other.why_not();
    ASSERT_EQ(::chmod(app_.socket_folder().c_str(), 01777), 0);
    const auto as = [](const korvel::testing::ThrowawayUser& who, std::function<int()> make) {
        return [&who, make] { ASSERT_EQ(who.run_as(make), 0); };
    };
    const std::string socket = path_;
    const std::string pid = pid_file();
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string refusal;  // empty: it starts
    };
    const Case cases[] = {
        {"another user's directory at the socket's name",
         as(other, [&] { return ::mkdir(socket.c_str(), 0777); }),
         "socket path " + socket + " belongs to another user"},
        {"another user's file at the pid file's name",
         as(other, [&] { return ::mknod(pid.c_str(), S_IFREG | 0644, 0); }),
         "pid file " + pid + " belongs to another user"},
        {"root's stale socket", [&] { leave_stale_socket(socket); },
         "socket path " + socket + " belongs to another user"},
        {"its own directories at both names",
         as(user,
            [&] { return ::mkdir(socket.c_str(), 0777) == 0 ? ::mkdir(pid.c_str(), 0777) : 1; }),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path_);
        fs::remove_all(pid_file());
        c.make();
        const int outcome = user.run_as([&] {
            TestRuntime runtime;
            auto listener = runtime.run(libkorvel::ipc::open_ipc_listener("_service"));
            if (listener.ok())
                return fs::is_socket(socket) && read_file(pid) == std::to_string(::getpid()) ? 1
                                                                                             : 3;
            return listener.error().message() == c.refusal ? 0 : 2;
        });
        EXPECT_EQ(outcome, c.refusal.empty() ? 1 : 0);
    }
}

TEST_F(IpcListenerTest, PathTooLong) {
    ScopedAppName long_name(ScopedAppName::unique_name() + std::string(90, 'l'));
    LogCapture logs;
    auto listener = runtime_.run(libkorvel::ipc::open_ipc_listener("_service"));
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().message(), "path must be shorter than SUN_LEN");
    EXPECT_TRUE(logs.contains("Failed to start ipc_service server at path " +
                              long_name.socket_path() + ": path must be shorter than SUN_LEN"));
}

TEST_F(IpcListenerTest, NothingIsReachedThroughSymbolicLinks) {
    korvel::testing::TempHome elsewhere;
    // The pid file as a link to a file of someone else's: never truncated or written through.
    const fs::path victim = elsewhere.path() / "victim";
    write_file(victim, "precious");
    fs::create_symlink(victim, pid_file());
    {
        auto listener = open();
        ASSERT_TRUE(listener.ok());
    }
    EXPECT_EQ(read_file(victim), "precious");

    // The socket folder swapped for a link: the pid file is not written through it, and a
    // service that is not root refuses it.
    write_file(elsewhere.path() / "ipc_service", "not a socket");
    fs::remove_all(app_.socket_folder());
    fs::create_symlink(elsewhere.path(), app_.socket_folder());
    libkorvel::ipc::write_ipc_pid_file(path_);
    EXPECT_FALSE(fs::exists(elsewhere.path() / "ipc_service.pid"));
    korvel::testing::ThrowawayUser user;
    if (user.available()) {
        const std::string refusal =
            "socket folder " + app_.socket_folder().string() + " is not a directory";
        EXPECT_EQ(user.run_as([&] {
            TestRuntime runtime;
            auto listener = runtime.run(libkorvel::ipc::open_ipc_listener("_service"));
            return !listener.ok() && listener.error().message() == refusal ? 0 : 1;
        }),
                  0);
    }
    EXPECT_EQ(read_file(elsewhere.path() / "ipc_service"), "not a socket");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "ipc_service.pid"));
    fs::remove(app_.socket_folder());
}

// A service running as root takes the socket folder's name for a folder of its own, mode 01777,
// whatever is there: another user's folder is moved aside whole, anything that is no folder is
// removed, and a link is never followed.
TEST_F(IpcListenerTest, AsRootTheFolderIsMadeAnewUnlessItIsRootsOwn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root takes the folder";
    korvel::testing::TempHome elsewhere;
    write_file(elsewhere.path() / "ipc_service", "not a socket");
    const std::string folder = app_.socket_folder();
    const auto moved_aside = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator("/tmp"))
            if (entry.path().filename().string().starts_with(app_.name() + ".moved-"))
                found.push_back(entry.path());
        return found;
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        bool moved;  // a folder left aside, with what it held
    };
    const Case cases[] = {
        {"missing", [] {}, false},
        {"root's own, mode 0755", [&] { ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0); }, false},
        {"another user's",
         [&] {
             ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
             write_file(folder + "/theirs", "kept");
             ASSERT_EQ(::chown(folder.c_str(), 54321, 54321), 0);
         },
         true},
        {"a file", [&] { write_file(folder, "a file"); }, false},
        {"a link to a folder", [&] { fs::create_symlink(elsewhere.path(), folder); }, false},
        {"a dangling link", [&] { fs::create_symlink("/nonexistent", folder); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        c.make();
        auto listener = open();
        ASSERT_TRUE(listener.ok()) << listener.error().message();
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 01777u);
        EXPECT_TRUE(fs::is_socket(path_));
        const auto aside = moved_aside();
        ASSERT_EQ(aside.size(), c.moved ? 1u : 0u);
        if (c.moved) {
            EXPECT_EQ(read_file(aside[0] / "theirs"), "kept");
            fs::remove_all(aside[0]);
        }
        EXPECT_EQ(read_file(elsewhere.path() / "ipc_service"), "not a socket");
    }
}

// Another user's directories at the socket's and the pid file's names, empty or not:
// a rename never puts a file in a directory's place, so the service swaps them out and starts
// with its socket and pid file where they belong. An empty one is removed, one that holds
// anything kept aside, and nothing in either is followed.
TEST_F(IpcListenerTest, DirectoriesAtTheNamesAreSwappedOut) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root replaces another user's entries in the sticky folder";
    ASSERT_EQ(::chmod(app_.socket_folder().c_str(), 01777), 0);
    const auto aside_of = [&](const std::string& name) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(app_.socket_folder()))
            if (entry.path().filename().string().starts_with(name + ".moved-"))
                found.push_back(entry.path());
        return found;
    };
    struct Case {
        const char* name;
        std::string at;
        bool holds_something;
    };
    const Case cases[] = {
        {"empty, at the socket's name", path_, false},
        {"holding a file, at the socket's name", path_, true},
        {"empty, at the pid file's name", pid_file(), false},
        {"holding a file, at the pid file's name", pid_file(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path_);
        fs::remove_all(pid_file());
        ASSERT_EQ(::mkdir(c.at.c_str(), 0777), 0);
        if (c.holds_something)
            write_file(c.at + "/theirs", "kept");
        ASSERT_EQ(::chown(c.at.c_str(), 54321, 54321), 0);
        LogCapture logs;
        auto listener = open();
        ASSERT_TRUE(listener.ok()) << listener.error().message();
        EXPECT_TRUE(fs::is_socket(path_));
        EXPECT_EQ(mode_of(path_), 0777u);
        EXPECT_EQ(read_file(pid_file()), own_pid());
        EXPECT_EQ(mode_of(pid_file()), 0644u);
        const std::string name = fs::path(c.at).filename().string();
        const auto aside = aside_of(name);
        ASSERT_EQ(aside.size(), c.holds_something ? 1u : 0u);
        if (c.holds_something) {
            EXPECT_EQ(read_file(aside[0] / "theirs"), "kept");
            EXPECT_TRUE(logs.contains("Moved a directory of uid 54321 at " + c.at + " aside to " +
                                      aside[0].string()));
            fs::remove_all(aside[0]);
        } else {
            EXPECT_TRUE(logs.contains("Removed a directory of uid 54321 at " + c.at));
        }
        for (const auto& entry : fs::directory_iterator(app_.socket_folder()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

TEST_F(IpcListenerTest, FifoInPlaceOfThePidFileDoesNotStallTheStart) {
    ASSERT_EQ(::mkfifo(pid_file().c_str(), 0666), 0);
    // Should the start wait for a reader of the FIFO, this thread lets it go on, so that the
    // test fails instead of hanging.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread rescue([&] {
        for (int i = 0; i < 1000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done)
            return;
        rescued = true;
        const int reader = ::open(pid_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(reader);
    });
    auto listener = open();
    done = true;
    rescue.join();
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    EXPECT_FALSE(rescued) << "the start waited for a reader of the pid file";
}

TEST_F(IpcListenerTest, PathWithANulByte) {
    // A name whose text up to the NUL byte is another service's socket: the path is refused
    // whole, and nothing is done to what its first part names.
    ScopedAppName other;
    fs::create_directories(other.socket_folder());
    const int live = listen_at(other.socket_path());
    ScopedAppName odd(other.name() + "/ipc_service" + std::string("\0x", 2));
    LogCapture logs;
    auto listener = runtime_.run(libkorvel::ipc::open_ipc_listener("_service"));
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().message(), "data provided contains a nul byte");
    EXPECT_TRUE(logs.contains(": data provided contains a nul byte"));
    EXPECT_TRUE(fs::is_socket(other.socket_path()));
    ::close(live);
}

TEST(ParseIpcPid, Forms) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"123", 123},
        {"+123", 123},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"12\n", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"++1", std::nullopt},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(libkorvel::ipc::parse_ipc_pid(text), value) << text;
    }
}

}  // namespace
