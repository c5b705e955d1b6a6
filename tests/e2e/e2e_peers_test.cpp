// Who may speak to the real service: root, the service's own user, and a process whose effective
// group is the application's group, as the bundle's set-group-ID GUI runs; decided by the
// credentials the kernel recorded when the peer connected. Another user (a throwaway account, so
// only as root) is refused and logged by every route that once got round a reading of the peer's
// processes: a socket inherited by a bundle program and taken back, one parked in a socket
// pair's queue, a set-user-ID root program holding it, a foreign library preloaded into a bundle
// program, a user namespace of its own. The GUI cannot be made to run a foreign library, nor be
// traced, nor have its socket taken by its user. The GUI's own socket is believed on the same
// rule.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "src/ipc/wire/ipc_server.h"
#include "testsupport/full_backlog.h"
#include "testsupport/isolated_service.h"
#include "testsupport/temp_home.h"
#include "testsupport/throwaway_user.h"

namespace korvel::e2e {
namespace {

namespace fs = std::filesystem;
using korvel::testing::frame_bytes;
using korvel::testing::FrameClient;
using korvel::testing::FullBacklog;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::read_file;
using korvel::testing::request;
using korvel::testing::ThrowawayGroup;
using korvel::testing::ThrowawayUser;
using namespace std::chrono_literals;

const std::string kOptionsReply = R"({"t":"Options","c":{}})";

// What a client run as another user saw.
enum Outcome : int { kRefused = 0, kAnswered = 1, kNoConnection = 2, kRouteFailed = 3 };

IsolatedServiceOptions not_started() {
    IsolatedServiceOptions options;
    options.start = false;
    return options;
}

// A service whose application has its group, with the stand-in GUI installed set-group-ID to it
// in the bundle, started once both are in place (the group is looked up at the start).
class ServiceWithGui {
  public:
    ServiceWithGui() : service_(not_started()), group_(service_.app_name()) {
        if (!group_.available())
            return;
        gui_ = service_.install_gui(group_.gid());
        service_.start();
    }
    bool available() const { return group_.available(); }
    const std::string& why_not() const { return group_.why_not(); }
    IsolatedService& service() { return service_; }
    const ThrowawayGroup& group() const { return group_; }
    const fs::path& gui() const { return gui_; }

  private:
    IsolatedService service_;
    ThrowawayGroup group_;
    fs::path gui_;
};

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

int connected_to(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks on the socket as a client would: answered or not within 3 s.
int ask_on(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)
        return kRefused;
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 3000) == 1 && ::recv(fd, &byte, 1, 0) == 1 ? kAnswered : kRefused;
}

// One byte with room for one descriptor beside it, as a socket pair's queue carries it.
struct ByteWithDescriptor {
    ByteWithDescriptor() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    ByteWithDescriptor(const ByteWithDescriptor&) = delete;
    ByteWithDescriptor& operator=(const ByteWithDescriptor&) = delete;

    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

// A descriptor parked in a socket pair's queue: held there by no process.
bool park(int pair_end, int fd) {
    ByteWithDescriptor parcel;
    cmsghdr* header = CMSG_FIRSTHDR(&parcel.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(pair_end, &parcel.message, 0) == 1;
}

int unpark(int pair_end) {
    ByteWithDescriptor parcel;
    if (::recvmsg(pair_end, &parcel.message, 0) != 1)
        return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&parcel.message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Starts the program with the descriptor as its descriptor 9 and standard input from `input`
// (or nothing); its output goes nowhere. The child's pid, or -1.
pid_t spawn_holding(int fd, const std::vector<std::string>& argv, int input = -1) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_RDWR);
        ::dup2(input >= 0 ? input : quiet, 0);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        ::dup2(fd, 9);
        ::close_range(3, 8, 0);
        ::close_range(10, ~0u, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return child;
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_getfd(int pidfd, int target) {
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
}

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

    // A folder for what the other user reads and writes, open to both.
    fs::path io_folder() {
        const fs::path folder =
            fs::temp_directory_path() /
            ("korvel-peer-io-" + user_.name() + "-" + std::to_string(io_folders_.size()));
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);
        io_folders_.push_back(folder);
        return folder;
    }

    // What the command, run as the other user, writes to its output.
    std::string output_as_other_user(const std::string& command) {
        const fs::path out = io_folder() / "out";
        user_.run_command_as(command + " > " + out.string());
        return read_file(out);
    }

    std::string refusal_of(const ThrowawayUser& user) const {
        return "Refused ipc connection from uid " + std::to_string(user.uid()) + " pid ";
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
    EXPECT_EQ(request(*root, R"({"t":"Options"})"), kOptionsReply);
    EXPECT_EQ(service.log_count("Receive close message"), 0u);
    EXPECT_TRUE(service.wait_for_log(refusal_of(user_))) << service.log_text();
}

// The stand-in GUI, set-group-ID to the application's group, is served as any user; the same
// program without the bit is another user's client like any other.
TEST_F(ServicePeers, TheSetGroupIdGuiIsServedAsAnyUserAndTheSameProgramWithoutTheBitIsNot) {
    ServiceWithGui with_gui;
    if (!with_gui.available())
        GTEST_SKIP() << with_gui.why_not();
    IsolatedService& service = with_gui.service();
    auto root = service.connect();
    ASSERT_TRUE(root) << service.console_text();
    EXPECT_TRUE(service.wait_for_log("ipc_service serves uid 0 and group " + service.app_name() +
                                     " (gid " + std::to_string(with_gui.group().gid()) + ")"));
    const fs::path plain = service.install(with_gui.gui(), "plain");
    EXPECT_EQ(output_as_other_user(with_gui.gui().string() + " ask " + service.app_name()),
              kOptionsReply + "\n");
    EXPECT_EQ(output_as_other_user(plain.string() + " ask " + service.app_name()), "no reply\n");
    EXPECT_EQ(service.log_count(refusal_of(user_)), 1u) << service.log_text();
    EXPECT_EQ(request(*root, R"({"t":"Options"})"), kOptionsReply);
}

// A service started by a user who is not root serves that user and root, and refuses others.
TEST_F(ServicePeers, AServiceOfAnotherUserServesThatUserAndRootAndNobodyElse) {
    ThrowawayUser stranger;
    if (!stranger.available())
        GTEST_SKIP() << stranger.why_not();
    IsolatedServiceOptions options;
    options.user = korvel::testing::RunAs{user_.uid(), user_.gid()};
    IsolatedService service(options);
    auto root = service.connect();
    ASSERT_TRUE(root) << service.console_text();
    EXPECT_EQ(request(*root, R"({"t":"Options"})"), kOptionsReply);
    EXPECT_EQ(send_as_other_user(service, R"({"t":"Options"})"), kAnswered);
    const std::string path = service.socket_path();
    EXPECT_EQ(stranger.run_as([&] {
        FrameClient client(path);
        return client.send_frame(R"({"t":"Options"})") && client.read_frame(2s) ? 1 : 0;
    }),
              0);
    EXPECT_TRUE(service.wait_for_log(refusal_of(stranger))) << service.log_text();
    EXPECT_EQ(service.log_count("Refused ipc connection"), 1u);
}

// A library of the user's own, preloaded or given as an audit module. The loader ignores it for
// the set-group-ID GUI, which is served as it always is; in another program of the bundle it runs,
// and what it asks for from inside that program is refused.
TEST_F(ServicePeers, AForeignLibraryNeverRunsInTheGuiAndGetsNothingFromAnyOtherProgram) {
    ServiceWithGui with_gui;
    if (!with_gui.available())
        GTEST_SKIP() << with_gui.why_not();
    IsolatedService& service = with_gui.service();
    ASSERT_TRUE(service.connect()) << service.console_text();
    const fs::path helper = service.install("/bin/true", "helper");
    const fs::path folder = io_folder();
    const fs::path library = folder / "libmine.so";
    fs::copy_file(korvel::testing::foreign_library(), library);
    ASSERT_EQ(::chown(library.c_str(), user_.uid(), user_.gid()), 0);
    const fs::path mark = folder / "mark";

    size_t refusals = 0;
    for (const std::string variable : {"LD_PRELOAD", "LD_AUDIT"}) {
        SCOPED_TRACE(variable);
        const std::string with_library =
            "KORVEL_FOREIGN_MARK=" + mark.string() + " " + variable + "=" + library.string() + " ";
        fs::remove(mark);
        EXPECT_EQ(output_as_other_user(with_library + with_gui.gui().string() + " ask " +
                                       service.app_name()),
                  kOptionsReply + "\n");
        EXPECT_FALSE(fs::exists(mark)) << "the library ran in the GUI: " << read_file(mark);

        user_.run_command_as(with_library + "KORVEL_FOREIGN_CONNECT=" + service.socket_path() +
                             " " + helper.string());
        EXPECT_EQ(read_file(mark), "ran\nrefused\n");
        ++refusals;
        EXPECT_TRUE(service.wait_for_log(refusal_of(user_)));
        EXPECT_EQ(service.log_count(refusal_of(user_)), refusals);
    }
}

// The user starts the GUI and, once it is served, tries to trace it and to take its connection;
// the kernel refuses both for the set-group-ID program, and allows both for the same program
// without the bit (whose connection the service refused, so it holds nothing worth having).
TEST_F(ServicePeers, TheGuiCanNeitherBeTracedNorHaveItsConnectionTakenByItsUser) {
    ServiceWithGui with_gui;
    if (!with_gui.available())
        GTEST_SKIP() << with_gui.why_not();
    IsolatedService& service = with_gui.service();
    ASSERT_TRUE(service.connect()) << service.console_text();
    const fs::path plain = service.install(with_gui.gui(), "plain");
    enum Result : int { kBothRefused = 0, kBothAllowed = 1, kMixed = 2, kNoStart = 3 };
    struct Case {
        const char* name;
        fs::path program;
        std::string first_line;
        int result;
    };
    const Case cases[] = {
        {"the set-group-ID GUI", with_gui.gui(), kOptionsReply, kBothRefused},
        {"the same program without the bit", plain, "no reply", kBothAllowed},
    };
    const std::string app = service.app_name();
    for (const Case& c : cases) {
        const std::string program = c.program.string();
        const int result = user_.run_as([&] {
            int out[2];
            if (::pipe(out) != 0)
                return static_cast<int>(kNoStart);
            const pid_t gui = ::fork();
            if (gui == 0) {
                ::dup2(out[1], 1);
                ::close_range(3, ~0u, 0);
                ::execl(program.c_str(), program.c_str(), "ask", app.c_str(), "--stay",
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(out[1]);
            // The first line: the GUI has asked and has its connection (descriptor 3).
            std::string line;
            char byte = 0;
            while (::read(out[0], &byte, 1) == 1 && byte != '\n')
                line += byte;
            int outcome = kNoStart;
            if (line == c.first_line) {
                const int pidfd = pidfd_open(gui);
                const int taken = pidfd_getfd(pidfd, 3);
                const bool take_refused = taken < 0 && errno == EPERM;
                const long seized = ::ptrace(PTRACE_SEIZE, gui, nullptr, nullptr);
                const bool trace_refused = seized != 0 && errno == EPERM;
                struct stat info {};
                const bool take_allowed =
                    taken >= 0 && ::fstat(taken, &info) == 0 && S_ISSOCK(info.st_mode);
                outcome = take_refused && trace_refused ? kBothRefused
                          : take_allowed && seized == 0 ? kBothAllowed
                                                        : kMixed;
            }
            ::kill(gui, SIGKILL);
            ::waitpid(gui, nullptr, 0);
            return outcome;
        });
        EXPECT_EQ(result, c.result) << c.name;
    }
}

// Each route by which another user's own connection could seem to come from a program that may
// connect. The credentials are those of whoever connected, so every one is refused, and logged
// with that user's uid.
TEST_F(ServicePeers, EveryRouteToAConnectionOfAnotherUsersIsRefusedAndLogged) {
    ServiceWithGui with_gui;
    if (!with_gui.available())
        GTEST_SKIP() << with_gui.why_not();
    IsolatedService& service = with_gui.service();
    ASSERT_TRUE(service.connect()) << service.console_text();
    const std::string helper = service.install("/bin/sleep", "helper").string();
    const std::string gui = with_gui.gui().string();
    const sockaddr_un address = address_of(service.socket_path());
    const std::string ask = frame_bytes(R"({"t":"Config","c":["permanent-password",null]})");

    // A child running `argv` inherits the connection; the parent closes its own copy and, once
    // the service has looked, takes it back with pidfd_getfd. A set-group-ID child does not let
    // it (which ends the route there).
    const auto taken_back_from = [&](std::vector<std::string> argv) {
        return [&, argv] {
            const int fd = connected_to(address);
            const pid_t child = spawn_holding(fd, argv);
            ::close(fd);
            ::usleep(200000);
            const int back = pidfd_getfd(pidfd_open(child), 9);
            const int outcome = back < 0 ? static_cast<int>(kRouteFailed) : ask_on(back, ask);
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return outcome;
        };
    };
    // The connection parked in a socket pair's queue while the service looks, a set-user-ID root
    // program (passwd, waiting for its input) holding another copy of it.
    const auto parked_beside_passwd = [&] {
        const int fd = connected_to(address);
        int pair[2];
        int input[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::pipe(input) != 0)
            return static_cast<int>(kRouteFailed);
        const pid_t holder = spawn_holding(fd, {"/usr/bin/passwd"}, input[0]);
        if (!park(pair[0], fd))
            return static_cast<int>(kRouteFailed);
        ::close(fd);
        ::usleep(200000);
        const int back = unpark(pair[1]);
        const int outcome = back < 0 ? static_cast<int>(kRouteFailed) : ask_on(back, ask);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        return outcome;
    };
    struct Case {
        const char* name;
        std::function<int()> route;
        int outcome;
    };
    const Case cases[] = {
        {"inherited by another bundle program, taken back with pidfd_getfd",
         taken_back_from({helper, "5"}), kRefused},
        {"inherited by the set-group-ID GUI, which keeps it",
         taken_back_from({gui, "ask", "no-such-app", "--stay"}), kRouteFailed},
        {"parked in a socket pair while a set-user-ID root program holds it", parked_beside_passwd,
         kRefused},
        {"in a user namespace of its own, as its root, running the GUI", nullptr, kRefused},
    };
    size_t refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.route) {
            EXPECT_EQ(user_.run_as(c.route), c.outcome);
        } else {
            if (user_.run_command_as("unshare -Ur true") != 0) {
                ADD_FAILURE() << "this user cannot make a user namespace here";
                continue;
            }
            EXPECT_EQ(output_as_other_user("unshare -Ur " + gui + " ask " + service.app_name()),
                      "no reply\n");
        }
        ++refusals;
        EXPECT_TRUE(service.wait_for_log(refusal_of(user_)));
        for (int i = 0; i < 200 && service.log_count(refusal_of(user_)) < refusals; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(service.log_count(refusal_of(user_)), refusals) << service.log_text();
    }
    EXPECT_EQ(service.log_count("Refused ipc connection from uid 0 "), 0u);
}

// Another user listens at the GUI's socket path, once with the set-group-ID GUI and once with the
// same program without the bit, each answering the service's question for proxy settings with
// the GUI's own. Only the GUI is believed.
TEST_F(ServicePeers, AGuiSocketIsBelievedOnlyFromTheSetGroupIdGui) {
    for (const bool set_group_id : {true, false}) {
        SCOPED_TRACE(set_group_id ? "the GUI" : "without the bit");
        ServiceWithGui with_gui;
        if (!with_gui.available())
            GTEST_SKIP() << with_gui.why_not();
        IsolatedService& service = with_gui.service();
        auto client = service.connect();
        ASSERT_TRUE(client) << service.console_text();
        const fs::path program =
            set_group_id ? with_gui.gui() : service.install(with_gui.gui(), "plain");
        const fs::path asked = io_folder() / "asked";
        const pid_t listener = user_.start_command_as("exec " + program.string() + " serve " +
                                                      service.app_name() + " > " + asked.string());
        for (int i = 0; i < 300 && !fs::exists(service.gui_socket_path()); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(service.gui_socket_path()));
        // Leaving direct connections starts the NAT test, which first asks the GUI.
        const std::string custom = R"("custom-rendezvous-server":"127.0.0.1:1")";
        request(*client, R"({"t":"Options","c":{)" + custom + "}}");
        request(*client, R"({"t":"Options","c":{)" + custom + R"(,"allow-websocket":"Y"}})");
        EXPECT_TRUE(korvel::testing::wait_for_text(asked, "asked"));
        const bool stored = korvel::testing::wait_for_text(service.config_file("2"), "192.0.2.9",
                                                           set_group_id ? 10s : 1500ms);
        EXPECT_EQ(stored, set_group_id);
        ::kill(listener, SIGKILL);
        ThrowawayUser::wait_for(listener);
    }
}

// The soft and the hard limit of a process's descriptors, as /proc tells them.
std::optional<std::pair<std::string, std::string>> descriptor_limits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max open files"))
            continue;
        std::istringstream fields(line.substr(std::strlen("Max open files")));
        std::pair<std::string, std::string> found;
        fields >> found.first >> found.second;
        return found;
    }
    return std::nullopt;
}

// Any user may run the set-group-ID GUI and so pass; with its group another user holds 1100
// connections, more than the descriptors that a soft limit of 1024 leaves the service. Root is
// still answered, on a new connection too: the service raised its soft limit to the hard one at
// start, and serves no more than its bound of one user's connections at once; the rest are
// refused with the count.
TEST_F(ServicePeers, ConnectionsHeldThroughTheGuisGroupCannotStarveRoot) {
    constexpr int kHeld = 1100;
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 2 * kHeld)
        GTEST_SKIP() << "the hard descriptor limit is " << original.rlim_max;
    // The service starts with the soft limit that a login session gives it.
    rlimit session = original;
    session.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
    std::optional<ServiceWithGui> with_gui;
    with_gui.emplace();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    if (!with_gui->available())
        GTEST_SKIP() << with_gui->why_not();
    IsolatedService& service = with_gui->service();
    ASSERT_TRUE(service.connect()) << service.console_text();
    const auto limits = descriptor_limits(service.pid());
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->first, std::to_string(original.rlim_max));
    EXPECT_EQ(limits->second, std::to_string(original.rlim_max));

    const std::string path = service.socket_path();
    const fs::path held = io_folder() / "held";
    const pid_t holder = user_.start_as(
        [&] {
            std::vector<FrameClient> clients;
            for (int i = 0; i < kHeld; ++i)
                clients.emplace_back(path);
            { std::ofstream(held) << "held"; }
            for (;;)
                ::pause();
            return 0;
        },
        {with_gui->group().gid(), {}});
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(korvel::testing::wait_for_text(held, "held", 20s));
    auto root = service.connect(2s);
    ASSERT_TRUE(root);
    EXPECT_EQ(request(*root, R"({"t":"Options"})"), kOptionsReply);
    ::kill(holder, SIGKILL);
    ThrowawayUser::wait_for(holder);
    EXPECT_TRUE(service.wait_for_log(": " + std::to_string(libkorvel::ipc::kConnectionsPerUser) +
                                     " connections open"))
        << service.log_text();
}

// Another user spins on bind() at the socket path while the service is killed and started again
// twenty times: the path is never free for a moment, so the spinner never gets it.
TEST_F(ServicePeers, ASpinningBindNeverTakesTheSocketAcrossRestarts) {
    IsolatedService service;
    ASSERT_TRUE(service.connect()) << service.console_text();
    const std::string path = service.socket_path();
    const fs::path stop = io_folder() / "stop";
    const pid_t spinner = user_.start_as([&] {
        const sockaddr_un address = address_of(path);
        for (long i = 0;; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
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
        if (client && request(*client, R"({"t":"Options"})") == kOptionsReply)
            ++served;
    }
    { std::ofstream(stop) << "stop"; }
    EXPECT_EQ(ThrowawayUser::wait_for(spinner), 0) << "the other user bound the socket path";
    EXPECT_EQ(served, 20);
}

// A second copy of root's starts while the running one's backlog is full, as under a flood of
// connections that it refuses (here: the running copy stopped, its backlog filled). The second
// copy's probe finds the listener busy, not missing, and it gives way, whether the running copy
// takes connections again while the probe waits or not before the probe's time is up.
TEST_F(ServicePeers, ASecondCopyGivesWayToARunningOneWhoseBacklogIsFull) {
    for (const bool resumed : {true, false}) {
        SCOPED_TRACE(resumed ? "resumed while the probe waits" : "busy throughout the probe");
        IsolatedService running;
        ASSERT_TRUE(running.connect()) << running.console_text();
        // The socket takes connections before the pid file is written: stopped in between, the
        // running copy would name no running copy at all.
        ASSERT_TRUE(running.wait_for_log("ipc_service serves ")) << running.log_text();
        ASSERT_EQ(::kill(running.pid(), SIGSTOP), 0);
        std::optional<FullBacklog> full(running.socket_path());
        ASSERT_TRUE(full->full());
        IsolatedServiceOptions same = not_started();
        same.app_name = running.app_name();
        same.executable = running.executable();
        IsolatedService second(same);
        second.start();
        if (resumed) {
            // Its start-up line comes right before the listener opens.
            EXPECT_TRUE(second.wait_for_log("Username: "));
            std::this_thread::sleep_for(100ms);
            ::kill(running.pid(), SIGCONT);
        }
        EXPECT_EQ(second.wait_exit(10s), 0) << second.console_text();
        EXPECT_TRUE(second.wait_for_log("Failed to start ipc_service: Address already in use"))
            << second.log_text();
        ::kill(running.pid(), SIGCONT);
        full.reset();
        EXPECT_EQ(read_file(running.socket_path() + ".pid"), std::to_string(running.pid()));
        auto client = running.connect(5s);
        ASSERT_TRUE(client);
        EXPECT_EQ(request(*client, R"({"t":"Options"})"), kOptionsReply);
    }
}

// The owner and mode of a directory; none for anything else.
struct Owner {
    uid_t uid = 0;
    mode_t mode = 0;
    friend bool operator==(const Owner&, const Owner&) = default;
};
std::optional<Owner> owner_of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return Owner{info.st_uid, info.st_mode & 07777};
}
const Owner kRootsFolder{0, 01777};

// The installed service, started first by another user with a home of their own, as after a
// reboot, while the socket folder is missing (so that copy makes it) or while root's folder is
// there (so it listens in it). Root's service then starts all the same: the user's listener is no
// running copy of root's, the folder becomes root's own, sticky, and the other user can no longer
// remove the socket.
TEST_F(ServicePeers, ACopyThatAnotherUserStartedFirstDoesNotKeepRootsServiceFromItsFolder) {
    for (const bool folder_there : {false, true}) {
        SCOPED_TRACE(folder_there ? "root's folder there" : "no folder");
        IsolatedService roots(not_started());
        roots.open_bundle_to_all();
        IsolatedServiceOptions as_user = not_started();
        as_user.user = korvel::testing::RunAs{user_.uid(), user_.gid()};
        as_user.app_name = roots.app_name();
        as_user.executable = roots.executable();
        IsolatedService users(as_user);
        const std::string folder = "/tmp/" + users.app_name();
        if (folder_there) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        }
        users.start();
        auto to_users = users.connect();
        ASSERT_TRUE(to_users) << users.console_text();
        // An option of the user's copy tells its answers from those of root's.
        ASSERT_TRUE(request(*to_users, R"({"t":"Options","c":{"whose":"the user's"}})"));
        ASSERT_EQ(request(*to_users, R"({"t":"Options"})"),
                  R"({"t":"Options","c":{"whose":"the user's"}})");
        EXPECT_EQ(owner_of(folder), (Owner{folder_there ? 0 : user_.uid(), 01777}));

        roots.start();
        // Until then the path may still lead to the user's copy.
        ASSERT_TRUE(roots.wait_for_log("Started ipc_service server")) << roots.log_text();
        auto to_roots = roots.connect();
        ASSERT_TRUE(to_roots) << roots.console_text();
        EXPECT_EQ(request(*to_roots, R"({"t":"Options"})"), kOptionsReply);
        EXPECT_FALSE(roots.wait_exit(500ms)) << roots.log_text();
        EXPECT_EQ(roots.log_count("Failed to start"), 0u) << roots.log_text();
        EXPECT_TRUE(users.running());
        EXPECT_EQ(read_file(roots.socket_path() + ".pid"), std::to_string(roots.pid()));
        EXPECT_EQ(owner_of(folder), kRootsFolder);
        EXPECT_EQ(roots.log_count("Moved the socket folder " + folder + " of uid " +
                                  std::to_string(user_.uid()) + " aside to " + folder + ".moved-"),
                  folder_there ? 0u : 1u);
        const std::string socket = roots.socket_path();
        EXPECT_EQ(
            user_.run_as([&] { return ::unlink(socket.c_str()) != 0 && errno == EPERM ? 0 : 1; }),
            0);
        EXPECT_TRUE(roots.connect(1s));
    }
}

// Another user leaves a file or a symbolic link at the socket folder's name: root's service
// removes it without following it and starts.
TEST_F(ServicePeers, AFileOrALinkAtTheFolderDoesNotKeepRootsServiceFromStarting) {
    const fs::path elsewhere = io_folder();
    korvel::testing::write_file(elsewhere / "ipc_service", "not a socket");
    struct Case {
        const char* name;
        std::function<int(const std::string&)> make;
    };
    const Case cases[] = {
        {"a file", [](const std::string& at) { return ::mknod(at.c_str(), S_IFREG | 0644, 0); }},
        {"a link to a folder",
         [&](const std::string& at) { return ::symlink(elsewhere.c_str(), at.c_str()); }},
        {"a dangling link",
         [](const std::string& at) { return ::symlink("/nonexistent/folder", at.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedService service(not_started());
        const std::string folder = "/tmp/" + service.app_name();
        ASSERT_EQ(user_.run_as([&] { return c.make(folder) == 0 ? 0 : 1; }), 0);
        service.start();
        auto client = service.connect();
        ASSERT_TRUE(client) << service.console_text();
        EXPECT_EQ(request(*client, R"({"t":"Options"})"), kOptionsReply);
        EXPECT_EQ(owner_of(folder), kRootsFolder);
        EXPECT_TRUE(
            service.wait_for_log("Removed a non-directory at the socket folder's path " + folder));
        EXPECT_EQ(read_file(elsewhere / "ipc_service"), "not a socket");
        EXPECT_FALSE(fs::exists(elsewhere / "ipc_service.pid"));
    }
}

// Processes of another user, each calling mkdir at one of the paths as fast as it can, so that a
// directory of theirs is there the moment a path is free. Killed by their pids when the object
// goes.
class MkdirSpinners {
  public:
    MkdirSpinners(const ThrowawayUser& user, const std::vector<std::string>& paths, int per_path) {
        for (const std::string& path : paths) {
            for (int i = 0; i < per_path; ++i) {
                pids_.push_back(user.start_as([path] {
                    for (;;)
                        (void)::mkdir(path.c_str(), 0777);
                    return 0;
                }));
            }
        }
    }
    ~MkdirSpinners() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ThrowawayUser::wait_for(pid);
        }
    }
    MkdirSpinners(const MkdirSpinners&) = delete;
    MkdirSpinners& operator=(const MkdirSpinners&) = delete;
    bool started() const {
        return std::all_of(pids_.begin(), pids_.end(), [](pid_t pid) { return pid > 0; });
    }

  private:
    std::vector<pid_t> pids_;
};

// Root's service starts again and again while another user spins mkdir at the socket folder's
// name (which root's service must take over each time, since the folder is taken away before
// each start), at the socket's and the pid file's names inside the folder (which the new folder
// leaves free until the socket is in place), or at all three. Every start serves, with the
// folder, the socket and the pid file root's.
TEST_F(ServicePeers, SpinningMkdirNeverKeepsRootsServiceFromStarting) {
    IsolatedService service(not_started());
    const std::string folder = "/tmp/" + service.app_name();
    const std::string socket = service.socket_path();
    const std::string pid_file = socket + ".pid";
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        int per_path;
    };
    const Case cases[] = {
        {"the folder", {folder}, 8},
        {"the socket and the pid file", {socket, pid_file}, 4},
        {"all three", {folder, socket, pid_file}, 3},
    };
    constexpr int kStarts = 5;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MkdirSpinners spinners(user_, c.paths, c.per_path);
        ASSERT_TRUE(spinners.started());
        int served = 0;
        for (int start = 0; start < kStarts; ++start, ++round) {
            // Root's folder out of the way: whatever is at the name next is the spinners'.
            const std::string away = folder + ".moved-by-test-" + std::to_string(round);
            (void)::rename(folder.c_str(), away.c_str());
            service.start();
            auto client = service.connect(5s);
            if (client && request(*client, R"({"t":"Options"})") == kOptionsReply &&
                owner_of(folder) == kRootsFolder && fs::is_socket(socket) &&
                read_file(pid_file) == std::to_string(service.pid()))
                ++served;
            else
                ADD_FAILURE() << "start " << start << ": " << service.console_text();
            ::kill(service.pid(), SIGKILL);
            ASSERT_TRUE(service.wait_exit(5s));
        }
        EXPECT_EQ(served, kStarts);
    }
    EXPECT_EQ(service.log_count("kept being replaced"), 0u);
}

// Another user plants directories at the socket's and the pid file's names in root's folder
// while no service runs. Root's service starts all the same, with its socket and pid file in
// their places, and a second copy of root's then gives way to it.
TEST_F(ServicePeers, DirectoriesAtTheSocketsNamesDoNotKeepRootsServiceFromStarting) {
    IsolatedService service(not_started());
    const std::string folder = "/tmp/" + service.app_name();
    ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const std::string socket = service.socket_path();
    const std::string pid_file = socket + ".pid";
    ASSERT_EQ(user_.run_as([&] {
        return ::mkdir(socket.c_str(), 0777) == 0 && ::mkdir(pid_file.c_str(), 0777) == 0 &&
                       ::mkdir((socket + "/inside").c_str(), 0700) == 0
                   ? 0
                   : 1;
    }),
              0);
    service.start();
    auto client = service.connect(5s);
    ASSERT_TRUE(client) << service.console_text() << service.log_text();
    EXPECT_EQ(request(*client, R"({"t":"Options"})"), kOptionsReply);
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_TRUE(fs::is_regular_file(pid_file));
    EXPECT_EQ(read_file(pid_file), std::to_string(service.pid()));
    EXPECT_EQ(fs::status(pid_file).permissions(), static_cast<fs::perms>(0644));
    EXPECT_EQ(fs::status(socket).permissions(), fs::perms::all);
    // What another user left there is kept aside when it holds anything, never followed.
    EXPECT_EQ(service.log_count("Moved a directory of uid " + std::to_string(user_.uid()) + " at " +
                                socket + " aside to " + socket + ".moved-"),
              1u)
        << service.log_text();
    EXPECT_EQ(service.log_count("Removed a directory of uid " + std::to_string(user_.uid()) +
                                " at " + pid_file),
              1u)
        << service.log_text();

    IsolatedServiceOptions same = not_started();
    same.app_name = service.app_name();
    same.executable = service.executable();
    IsolatedService second(same);
    second.start();
    EXPECT_EQ(second.wait_exit(10s), 0) << second.console_text();
    EXPECT_TRUE(second.wait_for_log("Failed to start ipc_service: Address already in use"))
        << second.log_text();
    EXPECT_EQ(read_file(pid_file), std::to_string(service.pid()));
    EXPECT_EQ(request(*client, R"({"t":"Options"})"), kOptionsReply);
}

// A service that is not root, whose socket folder another user (not root) made: that user could
// remove its socket from the sticky folder, so the service does not start there. Nor does it in
// root's folder where another user made a directory at the socket's name, which it cannot move
// out of the sticky folder. Either way it says why on its error output as well as in its log.
TEST_F(ServicePeers, AServiceThatIsNotRootRefusesAFolderOrANameOfAnotherUser) {
    ThrowawayUser owner;
    if (!owner.available())
        GTEST_SKIP() << owner.why_not();
    for (const bool roots_folder : {false, true}) {
        SCOPED_TRACE(roots_folder ? "a directory at the socket's name" : "the folder");
        IsolatedServiceOptions options = not_started();
        options.user = korvel::testing::RunAs{user_.uid(), user_.gid()};
        IsolatedService service(options);
        const std::string folder = "/tmp/" + service.app_name();
        const std::string socket = service.socket_path();
        if (roots_folder) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        }
        ASSERT_EQ(owner.run_as([&] {
            return ::mkdir((roots_folder ? socket : folder).c_str(), 0777) == 0 ? 0 : 1;
        }),
                  0);
        ::chmod(folder.c_str(), 01777);

        service.start();
        EXPECT_EQ(service.wait_exit(10s), 0) << service.console_text();
        EXPECT_FALSE(fs::is_socket(socket));
        const std::string why = roots_folder
                                    ? "socket path " + socket + " belongs to another user"
                                    : "socket folder " + folder + " belongs to another user";
        EXPECT_NE(service.console_text().find("Failed to start ipc_service server at path " +
                                              socket + ": " + why),
                  std::string::npos)
            << service.console_text();
        EXPECT_TRUE(service.wait_for_log("Failed to start ipc_service: " + why))
            << service.log_text();
        EXPECT_EQ(owner_of(folder), (Owner{roots_folder ? 0 : owner.uid(), 01777}));
    }
}

}  // namespace
}  // namespace korvel::e2e
