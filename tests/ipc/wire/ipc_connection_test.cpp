#include "src/ipc/wire/ipc_connection.h"
#include "src/ipc/wire/ipc_messages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/ipc/ipc_test_support.h"
#include "testsupport/frame_client.h"
#include "testsupport/full_backlog.h"

namespace {

using korvel::testing::frame_bytes;
using korvel::testing::FrameClient;
using korvel::testing::ScopedAppName;
using korvel::testing::TestRuntime;
using korvel::testing::theme_json;
using korvel::testing::theme_message;
using libkorvel::ipc::Data;
using libkorvel::ipc::IpcConnection;
using MessageResult = qel_common::Result<std::optional<Data>>;

// One end is the service's connection, the other a plain socket the test writes to by hand.
class IpcConnectionTest : public ::testing::Test {
  protected:
    IpcConnectionTest() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        auto connection = IpcConnection::from_descriptor(runtime_.context().get_executor(), fds[0]);
        if (!connection.ok())
            throw std::runtime_error(connection.error().message());
        connection_.emplace(std::move(*connection));
        peer_.emplace(fds[1]);
    }

    MessageResult next() { return runtime_.run(libkorvel::ipc::next_ipc_message(*connection_)); }
    MessageResult next_within(uint64_t ms) {
        return runtime_.run(libkorvel::ipc::next_ipc_message_timeout(*connection_, ms));
    }
    static void expect_message(const MessageResult& result, std::string_view text) {
        ASSERT_TRUE(result.ok()) << result.error().message();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ(korvel::testing::theme_text(**result), text);
    }
    static void expect_error(const MessageResult& result, std::string_view text) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), text);
    }

    TestRuntime runtime_;
    std::optional<IpcConnection> connection_;
    std::optional<FrameClient> peer_;
};

TEST_F(IpcConnectionTest, FrameInPiecesIsReturnedOnceWhole) {
    const std::string text(300, 'x');  // two-byte header
    const std::string wire = frame_bytes(theme_json(text));
    std::optional<MessageResult> result;
    runtime_.start(libkorvel::ipc::next_ipc_message(*connection_), result);
    for (size_t i = 0; i < wire.size(); i += 37) {
        runtime_.settle();
        ASSERT_FALSE(result) << "complete after " << i << " bytes";
        ASSERT_TRUE(peer_->send_raw(std::string_view(wire).substr(i, 37)));
    }
    runtime_.settle();
    ASSERT_TRUE(result);
    expect_message(*result, text);
}

TEST_F(IpcConnectionTest, SeveralFramesInOneReadComeOutInOrder) {
    ASSERT_TRUE(peer_->send_raw(frame_bytes(theme_json("one")) + frame_bytes(theme_json("")) +
                                frame_bytes(theme_json("three"))));
    expect_message(next(), "one");
    expect_message(next(), "");
    expect_message(next(), "three");
}

TEST_F(IpcConnectionTest, LargeFrame) {
    const std::string text(5 << 20, 'q');  // four-byte header, far beyond the 8192-byte buffer
    std::thread writer([&] { peer_->send_frame(theme_json(text)); });
    const auto result = next();
    writer.join();
    expect_message(result, text);
}

TEST_F(IpcConnectionTest, PeerClosingBetweenAndInsideFrames) {
    ASSERT_TRUE(peer_->send_frame(theme_json("last")));
    peer_->close();
    expect_message(next(), "last");
    expect_error(next(), "reset by the peer");
    expect_error(next(), "reset by the peer");
}

TEST_F(IpcConnectionTest, PeerClosingInsideAFrame) {
    ASSERT_TRUE(peer_->send_raw(frame_bytes(theme_json("complete")) +
                                frame_bytes(theme_json("cut short")).substr(0, 4)));
    peer_->close();
    expect_message(next(), "complete");
    expect_error(next(), "bytes remaining on stream");
    // The error is reported once; the connection then reads as ended.
    expect_error(next(), "reset by the peer");
}

// The request and the end of the peer's writing arrive together while the connection waits, so
// the end raises no signal of its own after the read that takes the request.
TEST_F(IpcConnectionTest, APeerThatStopsWritingGetsItsReplyAndThenTheEnd) {
    std::optional<MessageResult> request;
    runtime_.start(libkorvel::ipc::next_ipc_message(*connection_), request);
    runtime_.settle();
    ASSERT_FALSE(request);
    ASSERT_TRUE(peer_->send_frame(theme_json("question")));
    ASSERT_EQ(::shutdown(peer_->fd(), SHUT_WR), 0);
    runtime_.settle();
    ASSERT_TRUE(request);
    expect_message(*request, "question");
    auto sent =
        runtime_.run(libkorvel::ipc::send_ipc_message(*connection_, theme_message("answer")));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(peer_->read_frame(), theme_json("answer"));
    // The peer closes only once the service has ended the connection.
    expect_error(next(), "reset by the peer");
}

TEST_F(IpcConnectionTest, FrameThatIsNoMessageIsConsumed) {
    ASSERT_TRUE(peer_->send_raw(frame_bytes("\xff\xfe") + frame_bytes(theme_json("valid"))));
    auto dropped = next();
    ASSERT_TRUE(dropped.ok());
    EXPECT_FALSE(dropped->has_value());
    expect_message(next(), "valid");
}

TEST_F(IpcConnectionTest, TimeLimitKeepsPartialFrames) {
    expect_error(next_within(30), "deadline has elapsed");
    const std::string wire = frame_bytes(theme_json("arrives late"));
    ASSERT_TRUE(peer_->send_raw(wire.substr(0, 5)));
    expect_error(next_within(30), "deadline has elapsed");
    ASSERT_TRUE(peer_->send_raw(wire.substr(5)));
    expect_message(next_within(1000), "arrives late");
}

TEST_F(IpcConnectionTest, ALimitAlreadyPassedStillReadsWhatHasArrived) {
    ASSERT_TRUE(peer_->send_frame(theme_json("waiting")));
    expect_message(next_within(0), "waiting");
    // Nothing more has arrived: the passed limit is reported, and the connection stays usable.
    expect_error(next_within(0), "deadline has elapsed");
    ASSERT_TRUE(peer_->send_frame(theme_json("later")));
    expect_message(next_within(1000), "later");
}

TEST_F(IpcConnectionTest, SendWritesOneFramePerMessage) {
    auto sent = runtime_.run(libkorvel::ipc::send_ipc_message(*connection_, theme_message("dark")));
    ASSERT_TRUE(sent.ok());
    sent = runtime_.run(
        libkorvel::ipc::send_ipc_message(*connection_, theme_message(std::string(70000, 'b'))));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(peer_->read_frame(), theme_json("dark"));
    EXPECT_EQ(peer_->read_frame(), theme_json(std::string(70000, 'b')));
}

TEST_F(IpcConnectionTest, SendToAPeerThatReadsSlowly) {
    // More than the socket buffers hold: the send waits for the peer instead of failing.
    const std::string text(8 << 20, 's');
    std::optional<std::string> received;
    std::thread reader([&] { received = peer_->read_frame(std::chrono::seconds(30)); });
    auto sent = runtime_.run(libkorvel::ipc::send_ipc_message(*connection_, theme_message(text)),
                             std::chrono::seconds(30));
    reader.join();
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(received, theme_json(text));
}

TEST_F(IpcConnectionTest, SendToAPeerThatLeftFails) {
    peer_->close();
    auto sent =
        runtime_.run(libkorvel::ipc::send_ipc_message(*connection_, theme_message("reply")));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), qel_common::ErrorKind::BrokenPipe) << sent.error().message();
    // What could not leave is dropped; a later send fails the same way and keeps nothing either.
    EXPECT_EQ(connection_->unsent_bytes(), 0u);
    sent = runtime_.run(libkorvel::ipc::send_ipc_message(*connection_, theme_message("later")));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), qel_common::ErrorKind::BrokenPipe) << sent.error().message();
    EXPECT_EQ(connection_->unsent_bytes(), 0u);
}

TEST(ConnectIpc, Failures) {
    TestRuntime runtime;
    {
        ScopedAppName app;
        auto missing = runtime.run(libkorvel::ipc::connect_ipc("_service", 1000));
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    }
    {
        ScopedAppName app(ScopedAppName::unique_name() + std::string(100, 'n'));
        auto long_path = runtime.run(libkorvel::ipc::connect_ipc("_service", 1000));
        ASSERT_FALSE(long_path.ok());
        EXPECT_EQ(long_path.error().message(), "path must be shorter than SUN_LEN");
    }
    {
        ScopedAppName app(ScopedAppName::unique_name() + std::string("\0x", 2));
        auto nul = runtime.run(libkorvel::ipc::connect_ipc("_service", 1000));
        ASSERT_FALSE(nul.ok());
        EXPECT_EQ(nul.error().message(), "paths must not contain interior null bytes");
    }
}

TEST(ConnectIpc, RefusedWithoutAListener) {
    ScopedAppName app;
    TestRuntime runtime;
    // A socket file that nobody listens on any more.
    const std::string path = app.socket_path("");
    std::filesystem::create_directories(app.socket_folder());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    auto refused = runtime.run(libkorvel::ipc::connect_ipc("", 60000), std::chrono::seconds(5));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), qel_common::ErrorKind::ConnectionRefused);
}

// A socket listening at the path of the postfix with the backlog; -1 when it cannot be made.
int listening_at(const ScopedAppName& app, const std::string& postfix, int backlog) {
    std::filesystem::create_directories(app.socket_folder());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, app.socket_path(postfix).c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

TEST(ConnectIpc, ConnectsAndTalks) {
    ScopedAppName app;
    TestRuntime runtime;
    const int listener = listening_at(app, "_x", 4);
    ASSERT_GE(listener, 0);

    auto connection = runtime.run(libkorvel::ipc::connect_ipc("_x", 1000));
    ASSERT_TRUE(connection.ok()) << connection.error().message();
    FrameClient server_end(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);
    ASSERT_TRUE(server_end.send_frame(theme_json("hello")));
    auto message = runtime.run(libkorvel::ipc::next_ipc_message(*connection));
    ASSERT_TRUE(message.ok() && *message);
    EXPECT_EQ(korvel::testing::theme_text(**message), "hello");
    // The descriptor the service made is close-on-exec.
    EXPECT_EQ(::fcntl(connection->socket().native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// A listener whose backlog is full is alive, only busy: the connect is tried again until the time
// limit and succeeds once the listener takes a connection; while it never does, the connect ends
// in the time-out, never in the error of a missing listener.
TEST(ConnectIpc, AFullBacklogIsWaitedForWithinTheLimit) {
    ScopedAppName app;
    TestRuntime runtime;
    const int listener = listening_at(app, "_x", 0);
    ASSERT_GE(listener, 0);
    korvel::testing::FullBacklog full(app.socket_path("_x"));
    ASSERT_TRUE(full.full());

    auto busy = runtime.run(libkorvel::ipc::connect_ipc("_x", 200));
    ASSERT_FALSE(busy.ok());
    EXPECT_TRUE(qel_common::io::is_deadline_elapsed(busy.error())) << busy.error().message();

    // The listener takes the queued connection a while after the connect began.
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    });
    auto connection = runtime.run(libkorvel::ipc::connect_ipc("_x", 5000));
    taker.join();
    EXPECT_TRUE(connection.ok()) << connection.error().message();
    ::close(listener);
}

}  // namespace
