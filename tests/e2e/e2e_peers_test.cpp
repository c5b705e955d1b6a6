// Who may speak to the real service: a client as another user (a throwaway account made for the
// test, so only as root) is refused and can neither read, change nor stop anything, while root,
// the service's own user and any program of the service's bundle are served. The bundle's
// programs are trusted as files: one made to run other code, another file at a program's path, a
// connection handed from a stranger to a bundle program and a program merely installed beside a
// service outside a bundle are all refused. The socket folder is sticky, so that user cannot
// remove the service's socket either, nor keep the service from starting with one of their own.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "testsupport/isolated_service.h"
#include "testsupport/throwaway_user.h"

namespace korvel::e2e {
namespace {

namespace fs = std::filesystem;
using korvel::testing::frame_bytes;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::request;
using korvel::testing::ThrowawayUser;
using namespace std::chrono_literals;

// What a client run as another user saw.
enum Outcome : int { kRefused = 0, kAnswered = 1, kNoConnection = 2 };

class ServicePeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user_.available())
            GTEST_SKIP() << user_.why_not();
    }

    // Sends the message as the throwaway user and reports whether it was answered.
    int send_as_other_user(const IsolatedService& service, const std::string& message) {
        const std::string path = service.socket_path();
        return user_.run_as([&] {
            FrameClient client(path);
            if (!client.connected())
                return static_cast<int>(kNoConnection);
            if (!client.send_frame(message))
                return static_cast<int>(kRefused);
            if (client.read_frame(2s))
                return static_cast<int>(kAnswered);
            return static_cast<int>(kRefused);
        });
    }

    // A system library, and a copy of it outside the system's folders that the other user may
    // load: the same bytes, not the system's file.
    static constexpr const char* kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    fs::path library_of_the_users_own() {
        const fs::path copy = io_folder() / "libz.so.1";
        fs::copy_file(kSystemLibrary, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::all);
        return copy;
    }

    // A folder for what the other user reads and writes, open to both.
    fs::path io_folder() {
        const fs::path folder = fs::temp_directory_path() / ("korvel-peer-io-" + user_.name());
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);
        io_folders_.push_back(folder);
        return folder;
    }

    // A copy of `program` in the service's executable folder, the bundle readable by all as an
    // installed application is; none when the program is not there to copy.
    static std::optional<fs::path> install_in_bundle(const IsolatedService& service,
                                                     const fs::path& program,
                                                     const std::string& name) {
        const fs::path copy = service.executable_folder() / name;
        std::error_code ec;
        fs::copy_file(program, copy, ec);
        if (ec)
            return std::nullopt;
        const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
        for (fs::path f = service.executable_folder(); f != service.bundle_folder().parent_path();
             f = f.parent_path())
            fs::permissions(f, readable);
        return copy;
    }

    // Whether socat at `program`, run as the other user after `prefix` (variables or a wrapper
    // command), gets the service's answer to an Options request.
    bool served_through(const IsolatedService& service, const std::string& prefix,
                        const fs::path& program) {
        const fs::path folder = io_folder();
        { std::ofstream(folder / "in") << frame_bytes(R"({"t":"Options"})"); }
        fs::permissions(folder / "in", fs::perms::all);
        fs::remove(folder / "out");
        const std::string command = prefix + program.string() +
                                    " -t 2 - UNIX-CONNECT:" + service.socket_path() + " < " +
                                    (folder / "in").string() + " > " + (folder / "out").string();
        user_.run_command_as(command);
        std::ifstream out(folder / "out");
        const std::string reply((std::istreambuf_iterator<char>(out)),
                                std::istreambuf_iterator<char>());
        return reply == frame_bytes(R"({"t":"Options","c":{}})");
    }

    void TearDown() override {
        std::error_code ec;
        for (const auto& folder : io_folders_)
            fs::remove_all(folder, ec);
    }

    ThrowawayUser user_;
    std::vector<fs::path> io_folders_;
};

TEST_F(ServicePeers, AnotherUserIsRefusedAndCanNeitherReadNorChangeNorStopTheService) {
    IsolatedService service;
    auto root = service.connect();
    ASSERT_TRUE(root) << service.console_text();
    ASSERT_TRUE(root->send_frame(R"({"t":"Config","c":["permanent-password","Secret-1"]})"));
    const std::string secret = R"({"t":"Config","c":["permanent-password","Secret-1"]})";
    ASSERT_EQ(request(*root, R"({"t":"Config","c":["permanent-password",null]})"), secret);

    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"read the password", R"({"t":"Config","c":["permanent-password",null]})"},
        {"read the options", R"({"t":"Options"})"},
        {"change the password", R"({"t":"Config","c":["permanent-password","Mine-1"]})"},
        {"change the options", R"({"t":"Options","c":{"stolen":"Y"}})"},
        {"replace the records", R"({"t":"SyncConfig","c":[{"id":"x"},{"options":{"a":"b"}}]})"},
        {"stop the service", R"({"t":"Close"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send_as_other_user(service, c.message), kRefused) << c.name;

    EXPECT_FALSE(service.wait_exit(1500ms)) << "the service still runs after Close";
    EXPECT_EQ(request(*root, R"({"t":"Config","c":["permanent-password",null]})"), secret);
    EXPECT_EQ(request(*root, R"({"t":"Options"})"), R"({"t":"Options","c":{}})");
    EXPECT_EQ(service.log_count("Receive close message"), 0u);
    EXPECT_TRUE(service.wait_for_log("Refused ipc connection from uid " +
                                     std::to_string(user_.uid()) + " pid "))
        << service.log_text();
}

TEST_F(ServicePeers, AProgramInsideTheServicesBundleIsServedAsAnyUser) {
    IsolatedService service;
    ASSERT_TRUE(service.connect()) << service.console_text();
    // The GUI would be such a program; socat copied into the bundle stands in for it.
    const auto gui = install_in_bundle(service, "/usr/bin/socat", "gui");
    if (!gui)
        GTEST_SKIP() << "no socat to copy";
    EXPECT_TRUE(served_through(service, "", *gui));
}

// The bundle's own program, made to run code that is not the bundle's: a library preloaded from
// elsewhere, or another file mounted over the program's path in a namespace of the user's own
// (where /proc still shows the bundle's path).
TEST_F(ServicePeers, TheBundlesProgramWithForeignCodeOrAnotherFileAtItsPathIsRefused) {
    IsolatedService service;
    ASSERT_TRUE(service.connect()) << service.console_text();
    const auto gui = install_in_bundle(service, "/usr/bin/socat", "gui");
    if (!gui)
        GTEST_SKIP() << "no socat to copy";
    if (!fs::exists(kSystemLibrary))
        GTEST_SKIP() << "no " << kSystemLibrary;
    const fs::path own_library = library_of_the_users_own();

    EXPECT_TRUE(served_through(service, std::string("LD_PRELOAD=") + kSystemLibrary + " ", *gui))
        << "a system library is the system's whoever loads it";
    EXPECT_FALSE(served_through(service, "LD_PRELOAD=" + own_library.string() + " ", *gui));
    EXPECT_TRUE(service.wait_for_log("Refused ipc connection from uid " +
                                     std::to_string(user_.uid()) + " pid "));

    if (user_.run_command_as("unshare -Urm true") != 0)
        GTEST_SKIP() << "this user cannot make a user namespace here";
    // Inside, the program's path leads to the system's socat: the same bytes, another file.
    const std::string mounted = "unshare -Urm sh -c 'mount --bind /usr/bin/socat " + gui->string() +
                                " && exec \"$0\" \"$@\"' ";
    ASSERT_EQ(user_.run_command_as(mounted + "/bin/true"), 0) << "the bind mount failed";
    EXPECT_FALSE(served_through(service, mounted, *gui));
}

// A process connects and becomes a bundle program (exec) while its parent, which keeps the same
// socket, asks; also with the child traced by that parent from the start. The service is held
// stopped until the exec is done, as a flood of other connections would hold it, so the check
// always sees the bundle program at the connection's end.
TEST_F(ServicePeers, ConnectingThenBecomingABundleProgramIsNeverServed) {
    IsolatedService service;
    ASSERT_TRUE(service.connect()) << service.console_text();
    const auto helper = install_in_bundle(service, "/bin/sleep", "helper");
    ASSERT_TRUE(helper);
    const std::string path = service.socket_path();
    const std::string program = helper->string();
    const std::string ask = frame_bytes(R"({"t":"Config","c":["permanent-password",null]})");
    for (bool traced : {false, true}) {
        int served = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
            const pid_t parent = user_.start_as([&] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                const pid_t child = ::fork();
                if (child == 0) {
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                        ::_exit(1);
                    if (traced)
                        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
                    ::execl(program.c_str(), program.c_str(), "5", static_cast<char*>(nullptr));
                    ::_exit(1);
                }
                // The connection is the child's, and the child now runs the bundle's program.
                char link[4096];
                for (int i = 0; i < 500; ++i) {
                    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
                    const ssize_t n = ::readlink(exe.c_str(), link, sizeof link);
                    if (n > 0 && std::string(link, static_cast<size_t>(n)) == program)
                        break;
                    ::usleep(2000);
                }
                (void)!::write(fd, ask.data(), ask.size());
                pollfd p{fd, POLLIN, 0};
                char byte;
                const bool answered = ::poll(&p, 1, 3000) == 1 && ::read(fd, &byte, 1) == 1;
                ::kill(child, SIGKILL);
                return answered ? 1 : 0;
            });
            std::this_thread::sleep_for(150ms);
            ASSERT_EQ(::kill(service.pid(), SIGCONT), 0);
            served += ThrowawayUser::wait_for(parent) == 1 ? 1 : 0;
        }
        EXPECT_EQ(served, 0) << "served that many times of 20, traced " << traced;
    }
    EXPECT_EQ(service.log_count("Refused ipc connection from uid " + std::to_string(user_.uid())),
              40u);
}

// Another user listens at the GUI's socket path with the bundle's program and answers the
// service's question for proxy settings with a proxy of their choice. Believed only while that
// program runs the bundle's code alone: with a library of that user's loaded into it, the
// answer is dropped and nothing is stored.
TEST_F(ServicePeers, AGuiSocketOfAnotherUserIsBelievedOnlyWhileItRunsTheBundlesCodeAlone) {
    if (!fs::exists(kSystemLibrary))
        GTEST_SKIP() << "no " << kSystemLibrary;
    const fs::path folder = io_folder();
    const fs::path own_library = library_of_the_users_own();
    const fs::path answer = folder / "answer";
    {
        std::ofstream(answer) << frame_bytes(
            R"({"t":"SocksWs","c":[{"proxy":"http://192.0.2.9:3128","username":"","password":""},"N"]})");
    }
    fs::permissions(answer, fs::perms::all);

    for (const bool own_code : {false, true}) {
        IsolatedService service;
        auto client = service.connect();
        ASSERT_TRUE(client) << service.console_text();
        const auto gui = install_in_bundle(service, "/usr/bin/socat", "gui");
        if (!gui)
            GTEST_SKIP() << "no socat to copy";
        const fs::path asked = folder / ("asked-" + service.app_name());
        const std::string preload = own_code ? "LD_PRELOAD=" + own_library.string() + " " : "";
        // The answer read from a file, the request written to /dev/null, the connection held a
        // while as a GUI holds it, and no other program (a shell) holding it; socat's log tells
        // that the service asked.
        const pid_t listener =
            user_.start_command_as(preload + "exec " + gui->string() + " -d -d -t 3 UNIX-LISTEN:" +
                                   service.gui_socket_path() + ",fork 'OPEN:" + answer.string() +
                                   "!!OPEN:/dev/null' 2>> " + asked.string());
        for (int i = 0; i < 300 && !fs::exists(service.gui_socket_path()); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(service.gui_socket_path()));
        // Leaving direct connections starts the NAT test, which first asks the GUI.
        const std::string custom = R"("custom-rendezvous-server":"127.0.0.1:1")";
        request(*client, R"({"t":"Options","c":{)" + custom + "}}");
        request(*client, R"({"t":"Options","c":{)" + custom + R"(,"allow-websocket":"Y"}})");
        EXPECT_TRUE(korvel::testing::wait_for_text(asked, "accepting connection"));
        const bool stored = korvel::testing::wait_for_text(service.config_file("2"), "192.0.2.9",
                                                           own_code ? 1500ms : 10s);
        EXPECT_EQ(stored, !own_code)
            << (own_code ? "with a library of the user's" : "the bundle's program alone");
        ::kill(listener, SIGKILL);
        ThrowawayUser::wait_for(listener);
    }
}

TEST_F(ServicePeers, OutsideABundleOnlyTheServicesOwnExecutablePasses) {
    IsolatedServiceOptions options;
    options.application_bundle = false;
    IsolatedService service(options);
    ASSERT_TRUE(service.connect()) << service.console_text();
    // A program installed in the same shared folder as the service is not the service.
    const auto beside = install_in_bundle(service, "/usr/bin/socat", "gui");
    if (!beside)
        GTEST_SKIP() << "no socat to copy";
    EXPECT_FALSE(served_through(service, "", *beside));
}

// Another user prepares the service's socket, listening from a program named like the service,
// and a pid file naming it. The service is not fooled into taking it for a running copy of
// itself: it starts, takes the socket path and writes a pid file of its own.
TEST_F(ServicePeers, APreparedSocketAndPidFileDoNotKeepTheServiceFromStarting) {
    IsolatedServiceOptions options;
    options.start = false;
    IsolatedService service(options);
    const std::string folder = "/tmp/" + service.app_name();
    ASSERT_EQ(user_.run_as([&] { return ::mkdir(folder.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    // The squatter: socat under the name "service", in a folder of that user.
    const fs::path squatter_folder = io_folder() / "squatter";
    fs::create_directories(squatter_folder);
    fs::permissions(squatter_folder, fs::perms::all);
    std::error_code ec;
    fs::copy_file("/usr/bin/socat", squatter_folder / "service", ec);
    if (ec)
        GTEST_SKIP() << "no socat to copy";
    const pid_t squatter =
        user_.start_command_as("exec " + (squatter_folder / "service").string() +
                               " UNIX-LISTEN:" + service.socket_path() + ",fork SYSTEM:'cat'");
    for (int i = 0; i < 200 && !fs::exists(service.socket_path()); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(service.socket_path()));
    const std::string pid_file = service.socket_path() + ".pid";
    ASSERT_EQ(user_.run_command_as("echo " + std::to_string(squatter) + " > " + pid_file), 0);

    service.start();
    EXPECT_FALSE(service.wait_exit(1000ms)) << service.console_text();
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    EXPECT_EQ(request(*client, R"({"t":"Options"})"), R"({"t":"Options","c":{}})");
    struct stat info {};
    ASSERT_EQ(::lstat(pid_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    std::ifstream in(pid_file);
    pid_t written = 0;
    in >> written;
    EXPECT_EQ(written, service.pid());
    ::kill(squatter, SIGKILL);
    ThrowawayUser::wait_for(squatter);
}

// Another user spins on bind() at the socket path while the service is killed and started again
// twenty times: the path is never free for a moment, so the spinner never gets it.
TEST_F(ServicePeers, ASpinningBindNeverTakesTheSocketAcrossRestarts) {
    IsolatedService service;
    ASSERT_TRUE(service.connect()) << service.console_text();
    const std::string path = service.socket_path();
    const fs::path stop = io_folder() / "stop";
    const pid_t spinner = user_.start_as([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        for (long i = 0;; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return 1;  // taken
            ::close(fd);
            if (i % 1024 == 0 && ::access(stop.c_str(), F_OK) == 0)
                return 0;
        }
    });
    ASSERT_GT(spinner, 0);
    int served = 0;
    for (int restart = 0; restart < 20; ++restart) {
        ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
        ASSERT_TRUE(service.wait_exit(5s));
        service.start();
        auto client = service.connect();
        if (client && request(*client, R"({"t":"Options"})") == R"({"t":"Options","c":{}})")
            ++served;
    }
    { std::ofstream(stop) << "stop"; }
    EXPECT_EQ(ThrowawayUser::wait_for(spinner), 0) << "the other user bound the socket path";
    EXPECT_EQ(served, 20);
}

// A service that is not root, whose socket folder another user (not root) made: that user could
// remove its socket from the sticky folder, so the service does not start there.
TEST_F(ServicePeers, AServiceThatIsNotRootRefusesASocketFolderOfAnotherUser) {
    ThrowawayUser owner;
    if (!owner.available())
        GTEST_SKIP() << owner.why_not();
    IsolatedServiceOptions options;
    options.start = false;
    IsolatedService service(options);
    ASSERT_TRUE(install_in_bundle(service, "/bin/true", "unused"));
    for (const fs::path f :
         {service.executable_folder() / "service",
          service.executable_folder().parent_path() / "Resources",
          service.executable_folder().parent_path() / "Resources" / "custom.txt"})
        fs::permissions(f, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path home = io_folder() / "home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::all);
    const std::string folder = "/tmp/" + service.app_name();
    ASSERT_EQ(owner.run_as([&] { return ::mkdir(folder.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    ::chmod(folder.c_str(), 01777);

    const int status = user_.run_command_as("HOME=" + home.string() + " " +
                                            (service.executable_folder() / "service").string());
    EXPECT_NE(status, -1) << "the service did not end";
    EXPECT_FALSE(fs::exists(service.socket_path()));
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            log +=
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    }
    EXPECT_NE(log.find("Failed to start ipc_service: socket folder " + folder +
                       " belongs to another user"),
              std::string::npos)
        << log;
    fs::remove_all(folder);
}

TEST_F(ServicePeers, TheSocketFolderIsStickyAndTheServicesOwnEvenWhenAnotherUserMadeIt) {
    IsolatedServiceOptions options;
    options.start = false;
    IsolatedService service(options);
    const std::string folder = "/tmp/" + service.app_name();
    ASSERT_EQ(user_.run_as([&] { return ::mkdir(folder.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    service.start();
    ASSERT_TRUE(service.connect()) << service.console_text();

    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    // The other user may still create a socket there (the GUI's), but not remove the service's.
    const std::string socket = service.socket_path();
    EXPECT_EQ(user_.run_as([&] { return ::unlink(socket.c_str()) != 0 && errno == EPERM ? 0 : 1; }),
              0);
    EXPECT_TRUE(fs::exists(socket));
    EXPECT_TRUE(service.connect(1s));
}

}  // namespace
}  // namespace korvel::e2e
