// How the serving loop shares the runtime and the wire: connections take turns, replies leave in
// batches but in order, a handler that fails ends its own connection after the replies before
// it, a client that vanishes costs one reply-failure line, and a reply that the dispatcher keeps
// encoded changes with what it reports. Over the readiness set, with either kind: requests behind
// a read that the kernel cut short are answered, the end that comes with the last request and a
// half-close still get every reply, replies that cannot leave are dropped rather than kept, a
// reset mid-frame ends only its connection, and a connection whose peer or runtime goes while its
// read is queued leaves nothing open.
//
// The clients of the turn test are tasks on the server's own runtime, as every connection task
// is: what each gets done is then decided by how the server gives way, not by how fast the
// machine schedules threads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <poll.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "qel_common/src/config/trusted_devices.h"
#include "qel_common/src/io/socket_io.h"
#include "src/ipc/dispatch/ipc_dispatcher.h"
#include "src/ipc/message/data_json.h"
#include "src/ipc/wire/ipc_messages.h"
#include "src/ipc/wire/ipc_replies.h"
#include "src/ipc/wire/ipc_server.h"
#include "tests/ipc/ipc_test_support.h"
#include "tests/ipc/wire/ipc_connection_test_support.h"
#include "testsupport/config_scope.h"
#include "testsupport/frame_client.h"
#include "testsupport/log_capture.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using korvel::testing::frame_bytes;
using korvel::testing::FrameClient;
using korvel::testing::LogCapture;
using korvel::testing::ScopedAppName;
using korvel::testing::TestRuntime;
using korvel::testing::theme_json;
using libkorvel::ipc::Data;
using libkorvel::ipc::IpcConnection;
using Socket = asio::local::stream_protocol::socket;
using qel_common::io::kAwait;

// Theme "throw" fails the handler: in this echo once the loop awaits it, in the next one while
// the loop calls it.
awaitable<void> echo(Data message, IpcConnection& connection) {
    if (korvel::testing::theme_text(message) == "throw")
        throw std::runtime_error("the handler failed");
    (void)co_await libkorvel::ipc::send_ipc_message(connection, message);
}

// The echo as the dispatcher answers most requests: at once, without waiting.
awaitable<void> echo_at_once(Data message, IpcConnection& connection) {
    if (korvel::testing::theme_text(message) == "throw")
        throw std::runtime_error("the handler failed");
    libkorvel::ipc::queue_reply(connection, libkorvel::ipc::encode_data_json(message));
    return {};
}

// Frames read with the test's own parsing of the header, in large reads, so that a client reads
// its replies in as few steps as the server writes them.
class FrameReader {
  public:
    explicit FrameReader(Socket& socket) : socket_(socket) {}

    // The next frame's payload; none at the end of the stream.
    awaitable<std::optional<std::string>> next() {
        for (;;) {
            if (auto frame = take())
                co_return frame;
            char chunk[65536];
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kAwait);
            if (ec)
                co_return std::nullopt;
            buffer_.append(chunk, n);
        }
    }

  private:
    std::optional<std::string> take() {
        if (buffer_.empty())
            return std::nullopt;
        const size_t header_length = (static_cast<uint8_t>(buffer_[0]) & 3u) + 1;
        if (buffer_.size() < header_length)
            return std::nullopt;
        uint32_t header = 0;
        for (size_t i = 0; i < header_length; ++i)
            header |= uint32_t{static_cast<uint8_t>(buffer_[i])} << (8 * i);
        const size_t length = header >> 2;
        if (buffer_.size() - header_length < length)
            return std::nullopt;
        std::string payload = buffer_.substr(header_length, length);
        buffer_.erase(0, header_length + length);
        return payload;
    }

    Socket& socket_;
    std::string buffer_;
};

awaitable<bool> connect(Socket& socket, const std::string& path) {
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), kAwait);
    co_return !ec;
}

// With a handler that waits for every reply and with one that answers at once, which the loop
// serves where each read completes.
class ServingTurns : public ::testing::TestWithParam<bool> {
  protected:
    ServingTurns() {
        asio::co_spawn(
            runtime_.context(),
            libkorvel::ipc::serve_ipc_accept_loop("_service", GetParam() ? echo_at_once : echo),
            asio::detached);
        runtime_.settle();
    }

    LogCapture logs_;
    ScopedAppName app_;
    TestRuntime runtime_;
};

INSTANTIATE_TEST_SUITE_P(Handlers, ServingTurns, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtOnce" : "Waiting"; });

TEST_P(ServingTurns, ASecondClientIsServedWhileTheFirstPipelinesWithoutPause) {
    constexpr int kPipelined = 10000;
    constexpr int kRoundTrips = 100;
    auto& context = runtime_.context();
    const std::string path = app_.socket_path();

    int round_trips_done = 0;
    bool second_done = false;
    std::optional<bool> second_done_at_last_reply;
    int first_in_order = 0;
    asio::steady_timer first_written(context, asio::steady_timer::time_point::max());

    asio::co_spawn(
        context,
        [&]() -> awaitable<void> {
            Socket socket(context);
            if (!co_await connect(socket, path))
                co_return;
            // Room for the whole burst, so that writing it never waits for the server.
            const int size = 1 << 20;
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            std::string burst;
            for (int i = 0; i < kPipelined; ++i)
                burst += frame_bytes(theme_json("a" + std::to_string(i)));
            if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(burst), kAwait); ec)
                co_return;
            first_written.cancel();
            FrameReader replies(socket);
            for (int i = 0; i < kPipelined; ++i) {
                auto reply = co_await replies.next();
                if (!reply || *reply != theme_json("a" + std::to_string(i)))
                    break;
                ++first_in_order;
            }
            second_done_at_last_reply = second_done;
        },
        asio::detached);

    asio::co_spawn(
        context,
        [&]() -> awaitable<void> {
            Socket socket(context);
            if (!co_await connect(socket, path))
                co_return;
            (void)co_await first_written.async_wait(kAwait);
            FrameReader replies(socket);
            for (int i = 0; i < kRoundTrips; ++i) {
                const std::string request = frame_bytes(theme_json("b" + std::to_string(i)));
                if (auto [ec, n] =
                        co_await asio::async_write(socket, asio::buffer(request), kAwait);
                    ec)
                    co_return;
                auto reply = co_await replies.next();
                if (!reply || *reply != theme_json("b" + std::to_string(i)))
                    co_return;
                ++round_trips_done;
            }
            second_done = true;
        },
        asio::detached);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!second_done_at_last_reply && std::chrono::steady_clock::now() < deadline)
        context.run_one_for(std::chrono::milliseconds(20));

    ASSERT_TRUE(second_done_at_last_reply.has_value()) << "the first client's replies stopped";
    EXPECT_EQ(first_in_order, kPipelined);
    EXPECT_TRUE(*second_done_at_last_reply)
        << "round trips done before the first client's last reply: " << round_trips_done;
}

TEST_P(ServingTurns, AHandlerThatFailsEndsItsConnectionOnly) {
    auto& context = runtime_.context();
    const std::string path = app_.socket_path();
    // Every reply to the requests, which end the client's half, until the server's half ends.
    const auto replies_to = [&](std::string requests) -> awaitable<std::vector<std::string>> {
        Socket socket(context);
        std::vector<std::string> replies;
        if (!co_await connect(socket, path))
            co_return replies;
        if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(requests), kAwait); ec)
            co_return replies;
        socket.shutdown(Socket::shutdown_send);
        FrameReader reader(socket);
        while (auto reply = co_await reader.next())
            replies.push_back(*reply);
        co_return replies;
    };
    const std::string a = theme_json("a");
    const std::string b = theme_json("b");
    EXPECT_EQ(runtime_.run(
                  replies_to(frame_bytes(a) + frame_bytes(theme_json("throw")) + frame_bytes(b))),
              std::vector<std::string>{a});
    EXPECT_TRUE(logs_.contains("ipc '_service' connection closed: the handler failed"));
    EXPECT_EQ(runtime_.run(replies_to(frame_bytes(b))), std::vector<std::string>{b});
}

// The server on a thread of its own with the service's dispatcher, as the service runs it.
class DispatchingServer : public ::testing::Test {
  protected:
    DispatchingServer() {
        asio::co_spawn(
            context_,
            libkorvel::ipc::serve_ipc_accept_loop("_service", libkorvel::ipc::dispatch_ipc_message),
            asio::detached);
        thread_ = std::thread([this] { context_.run(); });
        for (int i = 0; i < 1000 && !std::filesystem::exists(app_.socket_path() + ".pid"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~DispatchingServer() override {
        context_.stop();
        thread_.join();
    }

    // Holds the server's thread until the gate opens, so that what clients do meanwhile is all
    // there when it goes on.
    void hold_server(std::shared_future<void> gate) {
        std::promise<void> holding;
        auto held = holding.get_future();
        asio::post(context_, [gate, &holding] {
            holding.set_value();
            gate.wait();
        });
        held.wait();
    }

    LogCapture logs_;
    ScopedAppName app_;
    asio::io_context context_{1};
    std::thread thread_;
};

TEST_F(DispatchingServer, AClientThatVanishesWhilePipeliningCostsOneFailureLine) {
    // Both clients are gone before the server reads a byte: each of their replies fails.
    std::promise<void> open;
    hold_server(open.get_future().share());
    {
        FrameClient pipelining(app_.socket_path());
        ASSERT_TRUE(pipelining.connected());
        std::string burst;
        for (int i = 0; i < 5000; ++i)
            burst += frame_bytes(R"({"t":"ClickTime","c":1})");
        ASSERT_TRUE(pipelining.send_raw(burst));
        FrameClient asking_once(app_.socket_path());
        ASSERT_TRUE(asking_once.send_frame(R"({"t":"ClickTime","c":1})"));
    }
    open.set_value();
    for (int i = 0; i < 400 && logs_.count("connection closed") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(logs_.count("ipc '_service' connection closed: "), 2u);
    // One line per connection, not one per lost reply.
    EXPECT_EQ(logs_.count(", libkorvel::ipc:src/ipc/dispatch/ipc_dispatcher.cpp:"), 2u);
}

TEST_F(DispatchingServer, PipelinedRepliesKeepTheirOrderAndAReplyAloneLeavesAtOnce) {
    FrameClient client(app_.socket_path());
    ASSERT_TRUE(client.connected());
    // Frames without a reply in between and at the end: the replies before them still go out.
    const std::string silent =
        frame_bytes(R"({"t":"Theme","c":"no reply"})") + frame_bytes("not json");
    std::string burst;
    for (int i = 0; i < 3000; ++i) {
        burst +=
            frame_bytes(i % 2 ? R"({"t":"ClickTime","c":1})" : R"({"t":"MouseMoveTime","c":1})");
        if (i % 100 == 0)
            burst += silent;
    }
    ASSERT_TRUE(client.send_raw(burst + silent));
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(client.read_frame(),
                  i % 2 ? R"({"t":"ClickTime","c":0})" : R"({"t":"MouseMoveTime","c":0})")
            << i;
    }
    EXPECT_FALSE(client.read_frame(std::chrono::milliseconds(50)));
    // A client waiting for one reply gets it without sending more.
    ASSERT_TRUE(client.send_frame(R"({"t":"ClickTime","c":1})"));
    EXPECT_EQ(client.read_frame(), R"({"t":"ClickTime","c":0})");
}

// The list's reply is kept encoded between queries: a change of the list must show at once.
TEST_F(DispatchingServer, TheTrustedDeviceReplyFollowsEveryChangeOfTheList) {
    korvel::testing::ConfigScope config;
    namespace cfg = qel_common::config;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    FrameClient client(app_.socket_path());
    ASSERT_TRUE(client.connected());
    const auto ask = [&] {
        EXPECT_TRUE(client.send_frame(R"({"t":"Config","c":["trusted-devices",null]})"));
        return client.read_frame().value_or("no reply");
    };
    const auto reply_with = [](const std::string& list) {
        return R"({"t":"Config","c":["trusted-devices",")" + list + R"("]})";
    };
    EXPECT_EQ(ask(), reply_with("[]"));
    cfg::store_trusted_devices({{{1, 2}, now, "111", "first", "Mac OS"}});
    const std::string one = R"([{\"hwid\":[1,2],\"time\":)" + std::to_string(now) +
                            R"(,\"id\":\"111\",\"name\":\"first\",\"platform\":\"Mac OS\"}])";
    EXPECT_EQ(ask(), reply_with(one));
    EXPECT_EQ(ask(), reply_with(one));
    ASSERT_TRUE(client.send_frame(R"({"t":"RemoveTrustedDevices","c":[[1,2]]})"));
    EXPECT_EQ(ask(), reply_with("[]"));
}

// A connection served over the readiness set of the kind under test; the client's end is the
// test's own.
class ServedOverTheSet : public ::testing::TestWithParam<qel_common::io::ReadinessKind> {
  protected:
    // The reply to a request with the text, answered at once or after a turn, padded so that
    // the replies to a few hundred requests fill the socket the client does not read yet.
    static std::string padded(const std::string& text) { return text + std::string(2000, 'p'); }
    static libkorvel::ipc::IpcMessageHandler padding(bool after_a_turn) {
        return [after_a_turn](Data message, IpcConnection& connection) -> awaitable<void> {
            Data reply = korvel::testing::theme_message(
                padded(korvel::testing::theme_text(message).value_or("")));
            return after_a_turn ? korvel::testing::answer_after_a_turn(std::move(reply), connection)
                                : korvel::testing::answer_at_once(std::move(reply), connection);
        };
    }
    // Waits for what the runtime's thread does: a log line written so many times, or the
    // process's descriptors back to a count.
    bool logged(const std::string& text, size_t times = 1) {
        for (int i = 0; i < 500 && logs_.count(text) < times; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return logs_.count(text) >= times;
    }
    static bool descriptors_back_to(size_t count) {
        for (int i = 0; i < 500 && korvel::testing::open_descriptors() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return korvel::testing::open_descriptors() == count;
    }
    // A first connection, served and gone, so that the runtime's own descriptors are all open.
    void warm_up() {
        FrameClient client(runtime_.serve(korvel::testing::answer_at_once));
        ASSERT_TRUE(client.send_frame(theme_json("warm")));
        ASSERT_EQ(client.read_frame(), theme_json("warm"));
        client.close();
        ASSERT_TRUE(logged("connection closed"));
    }

    LogCapture logs_;
    korvel::testing::ServingRuntime runtime_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Kinds, ServedOverTheSet,
                         ::testing::ValuesIn(korvel::testing::readiness_kinds()),
                         [](const auto& info) {
                             return korvel::testing::readiness_kind_name(info.param);
                         });

struct CutShort {
    const char* name;
    // Sends the first request so that the kernel ends the service's read after it.
    bool (*send_first)(FrameClient& client, const std::string& frame, int passed);
};

// The client sends both requests while the service is busy, so one read finds both there.
TEST_P(ServedOverTheSet, TheRequestBehindAReadCutShortIsAnswered) {
    const CutShort cases[] = {
        {"AfterADescriptor",
         [](FrameClient& client, const std::string& frame, int passed) {
             return korvel::testing::send_with_descriptor(client.fd(), frame, passed) ==
                    static_cast<long>(frame.size());
         }},
        {"AtAnOutOfBandMark",
         [](FrameClient& client, const std::string& frame, int) {
             return client.send_raw(frame) && ::send(client.fd(), "!", 1, MSG_OOB) == 1;
         }},
    };
    warm_up();
    size_t closed = 1;
    for (const CutShort& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(logged("connection closed", closed));
        FrameClient client(runtime_.serve(korvel::testing::answer_at_once));
        int passed[2];
        ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
        const size_t descriptors = korvel::testing::open_descriptors();
        std::promise<void> open;
        runtime_.hold(open.get_future().share());
        ASSERT_TRUE(c.send_first(client, frame_bytes(theme_json("A")), passed[0]));
        ASSERT_TRUE(client.send_frame(theme_json("B")));
        open.set_value();
        EXPECT_EQ(client.read_frame(), theme_json("A"));
        EXPECT_EQ(client.read_frame(), theme_json("B"))
            << "the request behind waits for the client's next write";
        // The descriptor never reached the service's table.
        EXPECT_EQ(korvel::testing::open_descriptors(), descriptors);
        ::close(passed[0]);
        ::close(passed[1]);
        client.close();
        ++closed;
    }
}

// Two out-of-band bytes before the service reads: the kernel holds only the second out of the
// stream, and the first reaches the service as an ordinary byte, which it reads as the start of a
// frame header. The frames behind are misaligned, as with any byte the client slipped in: that
// client's later requests go unanswered and its connection ends with its stream, while another
// connection is served as before.
TEST_P(ServedOverTheSet, ASecondOutOfBandByteGarblesThatClientsStreamOnly) {
    FrameClient client(runtime_.serve(korvel::testing::answer_at_once));
    FrameClient other(runtime_.serve(korvel::testing::answer_at_once));
    std::promise<void> open;
    runtime_.hold(open.get_future().share());
    ASSERT_TRUE(client.send_frame(theme_json("A")));
    ASSERT_EQ(::send(client.fd(), "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(client.send_frame(theme_json("B")));
    ASSERT_EQ(::send(client.fd(), "?", 1, MSG_OOB), 1);
    ASSERT_TRUE(client.send_frame(theme_json("C")));
    open.set_value();
    EXPECT_EQ(client.read_frame(), theme_json("A"));
    ASSERT_TRUE(other.send_frame(theme_json("other")));
    EXPECT_EQ(other.read_frame(), theme_json("other"));
    EXPECT_FALSE(client.read_frame(std::chrono::milliseconds(50)));
    client.close();
    EXPECT_TRUE(logged("ipc '_test' connection closed: bytes remaining on stream"));
    ASSERT_TRUE(other.send_frame(theme_json("again")));
    EXPECT_EQ(other.read_frame(), theme_json("again"));
}

TEST_P(ServedOverTheSet, TheEndThatComesWithTheLastRequestEndsTheConnectionAfterItsReply) {
    FrameClient client(runtime_.serve(korvel::testing::answer_at_once));
    std::promise<void> open;
    runtime_.hold(open.get_future().share());
    ASSERT_TRUE(client.send_frame(theme_json("last")));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    open.set_value();
    EXPECT_EQ(client.read_frame(), theme_json("last"));
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(logged("ipc '_test' connection closed: reset by the peer"));
}

// Replies far beyond what the socket holds, to a client that ended its half before reading any:
// the service must wait for room after it has seen the end, and still send every reply.
TEST_P(ServedOverTheSet, AHalfClosedClientGetsEveryReplyAndThenTheEnd) {
    for (const bool after_a_turn : {false, true}) {
        SCOPED_TRACE(after_a_turn ? "AnsweredAfterATurn" : "AnsweredAtOnce");
        constexpr int kRequests = 300;
        FrameClient client(runtime_.serve(padding(after_a_turn)));
        std::string burst;
        for (int i = 0; i < kRequests; ++i)
            burst += frame_bytes(theme_json("h" + std::to_string(i)));
        ASSERT_TRUE(client.send_raw(burst));
        ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
        for (int i = 0; i < kRequests; ++i)
            ASSERT_EQ(client.read_frame(), theme_json(padded("h" + std::to_string(i)))) << i;
        EXPECT_TRUE(client.closed_by_peer());
    }
}

// A client that shuts its read side after one reply and goes on asking: no reply can reach it any
// more. Its requests are still handled and the failure is logged once, but the replies are
// dropped, not kept: the connection never holds more than one batch of them.
TEST_P(ServedOverTheSet, RepliesThatCannotLeaveAreDroppedNotKept) {
    constexpr int kRequests = 2000;
    std::atomic<int> handled{0};
    std::atomic<size_t> most_unsent{0};
    const auto answer = padding(false);
    FrameClient client(runtime_.serve([&](Data message, IpcConnection& connection) {
        ++handled;
        auto rest = answer(std::move(message), connection);
        most_unsent = std::max(most_unsent.load(), connection.unsent_bytes());
        return rest;
    }));
    ASSERT_TRUE(client.send_frame(theme_json("first")));
    ASSERT_EQ(client.read_frame(), theme_json(padded("first")));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_RD), 0);
    std::string burst;
    for (int i = 0; i < kRequests; ++i)
        burst += frame_bytes(theme_json("r" + std::to_string(i)));
    ASSERT_TRUE(client.send_raw(burst));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    ASSERT_TRUE(logged("ipc '_test' connection closed: reset by the peer"));
    EXPECT_EQ(handled, kRequests + 1);
    EXPECT_LE(most_unsent, 2 * IpcConnection::kBufferSize);
    EXPECT_EQ(logs_.count("Broken pipe (os error 32), libkorvel::ipc:"), 1u);
}

// A client that leaves mid-frame with replies unread resets the connection: that connection
// ends, with the line that says so, and the next client is served.
TEST_P(ServedOverTheSet, AResetMidFrameEndsItsConnectionOnly) {
    {
        FrameClient client(runtime_.serve(padding(false)));
        ASSERT_TRUE(client.send_frame(theme_json("unread")));
        pollfd reply{client.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&reply, 1, 5000), 1);
        ASSERT_TRUE(client.send_raw(frame_bytes(theme_json("cut")).substr(0, 5)));
    }
    EXPECT_TRUE(logged("ipc '_test' connection closed: Connection reset by peer (os error 104)"));
    FrameClient next(runtime_.serve(korvel::testing::answer_at_once));
    ASSERT_TRUE(next.send_frame(theme_json("next")));
    EXPECT_EQ(next.read_frame(), theme_json("next"));
}

// The connection waits for its socket's next report when its peer goes, or its runtime: either
// way nothing of it stays open, and its client sees the end.
TEST_P(ServedOverTheSet, AConnectionThatGoesWithItsReadQueuedLeavesNothingOpen) {
    warm_up();
    const size_t descriptors = korvel::testing::open_descriptors();
    {
        FrameClient client(runtime_.serve(korvel::testing::answer_at_once));
        ASSERT_TRUE(client.send_frame(theme_json("one")));
        ASSERT_EQ(client.read_frame(), theme_json("one"));
    }
    EXPECT_TRUE(logged("ipc '_test' connection closed: reset by the peer", 2));
    EXPECT_TRUE(descriptors_back_to(descriptors));

    // The runtime's own descriptors go with it; the connection's must go too.
    FrameClient client(runtime_.serve(korvel::testing::answer_at_once));
    ASSERT_TRUE(client.send_frame(theme_json("two")));
    ASSERT_EQ(client.read_frame(), theme_json("two"));
    runtime_.end();
    EXPECT_TRUE(client.closed_by_peer());
}

}  // namespace
