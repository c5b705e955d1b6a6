// The accept loop and the connection loop with a stand-in handler that echoes every message, so
// the tests see ordering, concurrency and the cost of misbehaving clients without the dispatcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstring>
#include <thread>

#include "src/ipc/wire/ipc_messages.h"
#include "src/ipc/wire/ipc_server.h"
#include "tests/ipc/ipc_test_support.h"
#include "testsupport/frame_client.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_home.h"
#include "testsupport/throwaway_user.h"

namespace {

namespace asio = boost::asio;
using korvel::testing::frame_bytes;
using korvel::testing::FrameClient;
using korvel::testing::LogCapture;
using korvel::testing::ScopedAppName;
using korvel::testing::theme_json;
using libkorvel::ipc::Data;
using libkorvel::ipc::IpcConnection;

// Theme "big" gets a 16 MiB reply; a theme starting with "slow" is answered after 20 ms,
// letting other connections run meanwhile; every other message comes back as it is.
asio::awaitable<void> echo(Data message, IpcConnection& connection) {
    const std::string text = korvel::testing::theme_text(message).value_or("");
    if (text == "big")
        message = korvel::testing::theme_message(std::string(16 << 20, 'b'));
    if (text.starts_with("slow")) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    (void)co_await libkorvel::ipc::send_ipc_message(connection, message);
}

// The server on a thread of its own, as the service runs it on its main thread.
class Server {
  public:
    explicit Server(const ScopedAppName& app) : path_(app.socket_path()) {
        asio::co_spawn(context_, libkorvel::ipc::serve_ipc_accept_loop("_service", echo),
                       asio::detached);
        thread_ = std::thread([this] { context_.run(); });
        for (int i = 0; i < 1000 && !std::filesystem::exists(path_ + ".pid"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Server() {
        context_.stop();
        thread_.join();
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    asio::io_context context_{1};
    std::thread thread_;
};

class AcceptLoopTest : public ::testing::Test {
  protected:
    LogCapture logs_;
    ScopedAppName app_;
    Server server_{app_};
};

TEST_F(AcceptLoopTest, PipelinedRequestsAreAnsweredInOrder) {
    FrameClient client(server_.path());
    ASSERT_TRUE(client.connected());
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += frame_bytes(theme_json((i % 10 == 0 ? "slow " : "") + std::to_string(i)));
    ASSERT_TRUE(client.send_raw(burst));
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(client.read_frame(),
                  theme_json((i % 10 == 0 ? "slow " : "") + std::to_string(i)));
    }
}

TEST_F(AcceptLoopTest, ConnectionsAreServedConcurrently) {
    // While one connection waits for a slow reply, the others are answered.
    FrameClient slow(server_.path());
    ASSERT_TRUE(slow.send_frame(theme_json("slow first")));
    std::vector<FrameClient> clients;
    for (int i = 0; i < 50; ++i)
        clients.emplace_back(server_.path());
    for (int round = 0; round < 20; ++round) {
        for (size_t c = 0; c < clients.size(); ++c) {
            ASSERT_TRUE(
                clients[c].send_frame(theme_json(std::to_string(c) + ":" + std::to_string(round))));
        }
    }
    for (int round = 0; round < 20; ++round) {
        for (size_t c = 0; c < clients.size(); ++c) {
            ASSERT_EQ(clients[c].read_frame(),
                      theme_json(std::to_string(c) + ":" + std::to_string(round)));
        }
    }
    EXPECT_EQ(slow.read_frame(), theme_json("slow first"));
}

TEST_F(AcceptLoopTest, FramesThatAreNoMessageGetNoReply) {
    FrameClient client(server_.path());
    // Not UTF-8 (a broken sequence, an encoded surrogate), then JSON that is no message.
    ASSERT_TRUE(client.send_raw(frame_bytes(theme_json("a")) + frame_bytes("\xc3\x28") +
                                frame_bytes(theme_json("b")) + frame_bytes("\xed\xa0\x80") +
                                frame_bytes("{\"t\":\"Nope\"}") + frame_bytes("") +
                                frame_bytes(theme_json("c"))));
    EXPECT_EQ(client.read_frame(), theme_json("a"));
    EXPECT_EQ(client.read_frame(), theme_json("b"));
    EXPECT_EQ(client.read_frame(), theme_json("c"));
}

TEST_F(AcceptLoopTest, ClientLeavingMidFrameCostsOnlyItsConnection) {
    FrameClient steady(server_.path());
    {
        FrameClient leaving(server_.path());
        ASSERT_TRUE(leaving.send_raw(frame_bytes(std::string(1000, 'x')).substr(0, 500)));
    }
    ASSERT_TRUE(steady.send_frame(theme_json("still here")));
    EXPECT_EQ(steady.read_frame(), theme_json("still here"));
    for (int i = 0; i < 200 && !logs_.contains("bytes remaining on stream"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(logs_.contains("ipc '_service' connection closed: bytes remaining on stream"));
}

TEST_F(AcceptLoopTest, ClientLeavingMidReplyCostsOnlyItsConnection) {
    FrameClient steady(server_.path());
    {
        FrameClient leaving(server_.path());
        ASSERT_TRUE(leaving.send_frame(theme_json("big")));
        // Read a little of the 16 MiB reply, then go.
        char some[100];
        ASSERT_GT(::recv(leaving.fd(), some, sizeof some, 0), 0);
    }
    ASSERT_TRUE(steady.send_frame(theme_json("after")));
    EXPECT_EQ(steady.read_frame(), theme_json("after"));
    FrameClient fresh(server_.path());
    ASSERT_TRUE(fresh.send_frame(theme_json("new client")));
    EXPECT_EQ(fresh.read_frame(), theme_json("new client"));
}

TEST_F(AcceptLoopTest, PeerClosingIsLoggedAtTraceLevel) {
    {
        FrameClient client(server_.path());
        ASSERT_TRUE(client.send_frame(theme_json("x")));
        EXPECT_EQ(client.read_frame(), theme_json("x"));
    }
    for (int i = 0; i < 200 && !logs_.contains("reset by the peer"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool found = false;
    for (const auto& record : logs_.records()) {
        if (record.message == "ipc '_service' connection closed: reset by the peer") {
            found = true;
            EXPECT_EQ(record.level, qel_common::log::Level::Trace);
            EXPECT_EQ(record.target, "libkorvel::ipc");
        }
    }
    EXPECT_TRUE(found);
}

// A client that ends its half of the stream gets a reply to every request it sent and then the
// end of the server's half, however its end reaches the loop: in one readiness signal with its
// last request, which the loop's next read takes without seeing the end behind it (sent while
// the loop is busy with a slow request), or while the loop waits for more.
TEST_F(AcceptLoopTest, AClientThatEndsItsHalfGetsEveryReplyAndThenTheEnd) {
    for (const bool with_the_last_request : {true, false}) {
        SCOPED_TRACE(with_the_last_request ? "with the last request" : "while the loop waits");
        FrameClient client(server_.path());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send_frame(theme_json("slow a")));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (with_the_last_request) {
            ASSERT_TRUE(client.send_frame(theme_json("b")));
            ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
            EXPECT_EQ(client.read_frame(), theme_json("slow a"));
            EXPECT_EQ(client.read_frame(), theme_json("b"));
        } else {
            EXPECT_EQ(client.read_frame(), theme_json("slow a"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
        }
        EXPECT_TRUE(client.closed_by_peer());
    }
}

TEST_F(AcceptLoopTest, AcceptErrorIsLoggedAndTheLoopGoesOn) {
    // The client's socket exists before the limit drops; the server's accept then has no
    // descriptor left to take.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // The lowest free descriptor number, the one the server's accept would get.
    const int lowest_free = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server_.path().c_str(), sizeof address.sun_path - 1);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const std::string line =
        "Couldn't get client: Os { code: 24, kind: Uncategorized, message: \"Too many open files\" "
        "}";
    for (int i = 0; i < 400 && !logs_.contains(line); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The table stays full for a while, as it does once a process has run out.
    const auto first_line = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    ::setrlimit(RLIMIT_NOFILE, &original);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first_line).count();
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(logs_.contains(line));
    // The loop pauses after each failure instead of spinning on the pending connection, and its
    // lines stay within their bound a second, the rest counted.
    const std::string left_out = "Accept errors not logged in the last second: ";
    for (int i = 0; i < 300 && !logs_.contains(left_out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(
        static_cast<double>(logs_.count("Couldn't get client")),
        static_cast<double>(libkorvel::ipc::kAcceptErrorLinesPerSecond) * (std::ceil(seconds) + 1));
    EXPECT_TRUE(logs_.contains(left_out));

    // With descriptors available again, the waiting client is accepted and served.
    FrameClient served(client);
    ASSERT_TRUE(served.send_frame(theme_json("accepted at last")));
    EXPECT_EQ(served.read_frame(), theme_json("accepted at last"));
}

}  // namespace

// A server whose application has its group, and another user.
class AcceptLoopPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user_.available())
            GTEST_SKIP() << user_.why_not();
        ASSERT_TRUE(group_.available()) << group_.why_not();
        // Only now: its rule looks the group up as it starts.
        server_.emplace(app_);
    }

    korvel::testing::ThrowawayUser user_;
    LogCapture logs_;
    ScopedAppName app_;
    korvel::testing::ThrowawayGroup group_{app_.name()};
    std::optional<Server> server_;
};

// A client as another user is closed unanswered and logged at warn level, unless its effective
// group is the application's group; being a member of that group is not enough.
TEST_F(AcceptLoopPeers, AnotherUserIsServedOnlyWithTheApplicationsGroupAsItsEffectiveGroup) {
    const Server& server = *server_;
    EXPECT_TRUE(logs_.contains("ipc_service serves uid 0 and group " + app_.name() + " (gid " +
                               std::to_string(group_.gid()) + ")"));
    struct Case {
        const char* name;
        korvel::testing::ThrowawayUser::Groups groups;
        bool served;
    };
    const Case cases[] = {
        {"its own group", {}, false},
        {"a member of the group", {std::nullopt, {group_.gid()}}, false},
        {"the group as its effective group", {group_.gid(), {}}, true},
    };
    const std::string prefix =
        "Refused ipc connection from uid " + std::to_string(user_.uid()) + " pid ";
    size_t refused = 0;
    for (const Case& c : cases) {
        const std::string path = server.path();
        const int answered = user_.run_as(
            [&] {
                FrameClient client(path);
                return client.send_frame(theme_json("x")) && client.read_frame() ? 1 : 0;
            },
            c.groups);
        EXPECT_EQ(answered, c.served ? 1 : 0) << c.name;
        refused += c.served ? 0 : 1;
        for (int i = 0; i < 200 && logs_.count(prefix) < refused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(logs_.count(prefix), refused) << c.name;
    }
    for (const auto& record : logs_.records()) {
        if (record.message.starts_with(prefix)) {
            EXPECT_EQ(record.level, qel_common::log::Level::Warn);
            EXPECT_EQ(record.target, "libkorvel::ipc");
        }
    }
    // The loop goes on serving the admitted.
    FrameClient client(server.path());
    ASSERT_TRUE(client.send_frame(theme_json("y")));
    EXPECT_EQ(client.read_frame(), theme_json("y"));
}

// A user who passes by the application's group holds at most kConnectionsPerUser connections at
// once: one more is closed unanswered and logged with the count, and one given up makes room for
// the next. Root holds any number.
TEST_F(AcceptLoopPeers, AUserOfTheGroupHoldsAtMostTheBoundOfConnectionsAndRootAnyNumber) {
    using libkorvel::ipc::kConnectionsPerUser;
    const std::string path = server_->path();
    enum Outcome : int { kAsBound = 0, kHeldNotServed, kBeyondServed, kNoRoomMade };
    const int outcome = user_.run_as(
        [&] {
            std::vector<FrameClient> held;
            for (size_t i = 0; i < kConnectionsPerUser; ++i) {
                held.emplace_back(path);
                if (!held.back().send_frame(theme_json("held")) || !held.back().read_frame())
                    return static_cast<int>(kHeldNotServed);
            }
            FrameClient beyond(path);
            if (!beyond.closed_by_peer())
                return static_cast<int>(kBeyondServed);
            // The service counts a connection gone once its task has seen the end.
            held.pop_back();
            for (int i = 0; i < 200; ++i) {
                FrameClient next(path);
                if (next.send_frame(theme_json("next")) &&
                    next.read_frame(std::chrono::milliseconds(100)))
                    return static_cast<int>(kAsBound);
            }
            return static_cast<int>(kNoRoomMade);
        },
        {group_.gid(), {}});
    EXPECT_EQ(outcome, kAsBound);
    const std::string prefix = "Refused ipc connection from uid " + std::to_string(user_.uid());
    const std::string suffix = ": " + std::to_string(kConnectionsPerUser) + " connections open";
    size_t capped = 0;
    for (const auto& record : logs_.records()) {
        if (record.message.starts_with(prefix) && record.message.ends_with(suffix)) {
            ++capped;
            EXPECT_EQ(record.level, qel_common::log::Level::Warn);
        }
    }
    EXPECT_GE(capped, 1u);

    std::vector<FrameClient> roots;
    for (size_t i = 0; i < 2 * kConnectionsPerUser; ++i) {
        roots.emplace_back(path);
        ASSERT_TRUE(roots.back().send_frame(theme_json("root")));
        ASSERT_EQ(roots.back().read_frame(), theme_json("root")) << i;
    }
}

// The bound on lines: a second starts with the first line after the last one ended; its lines
// beyond the bound are counted, and the count is handed out once, after the second.
TEST(LineBound, AtMostTheBoundPerSecondAndTheRestCounted) {
    using libkorvel::ipc::kRefusalLinesPerSecond;
    using libkorvel::ipc::LineBound;
    using std::chrono::milliseconds;
    const LineBound::Instant start{std::chrono::seconds(100)};
    LineBound lines(kRefusalLinesPerSecond);
    uint64_t admitted = 0;
    for (uint64_t i = 0; i < kRefusalLinesPerSecond + 5; ++i)
        admitted += lines.admit(start + milliseconds(i)) ? 1 : 0;
    EXPECT_EQ(admitted, kRefusalLinesPerSecond);
    EXPECT_TRUE(lines.counting());
    EXPECT_EQ(lines.second_end(), start + milliseconds(1000));
    EXPECT_EQ(lines.take_left_out(start + milliseconds(999)), 0u) << "the second is not over";
    EXPECT_EQ(lines.take_left_out(start + milliseconds(1000)), 5u);
    EXPECT_EQ(lines.take_left_out(start + milliseconds(1001)), 0u) << "handed out once";
    EXPECT_FALSE(lines.counting());

    // A later second starts afresh with its first refusal; one left out there waits for its end.
    const auto later = start + milliseconds(5500);
    for (uint64_t i = 0; i <= kRefusalLinesPerSecond; ++i)
        EXPECT_EQ(lines.admit(later + milliseconds(i)), i < kRefusalLinesPerSecond) << i;
    EXPECT_EQ(lines.second_end(), later + milliseconds(1000));
    // The first refusal of the next second closes it: its count is there before that line.
    EXPECT_TRUE(lines.admit(later + milliseconds(1200)));
    EXPECT_EQ(lines.take_left_out(later + milliseconds(1200)), 1u);
}
