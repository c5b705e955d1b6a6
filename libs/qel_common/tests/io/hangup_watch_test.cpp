// A watched stream waits after a short read without trying the socket, so the peer's end must
// reach it however it comes: with the last bytes in one readiness signal, before the stream was
// watched, or while the read waits. A reader that misses it waits forever, which these tests see
// as a read that does not end in time.
#include "qel_common/src/io/hangup_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qel_common/src/io/socket_io.h"
#include "qel_common/src/run_to_completion.h"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Stream = qel_common::io::SocketStream<Socket>;

// What a stream read until its end, or the first error.
struct Reading {
    std::vector<std::string> reads;
    bool ended = false;
    std::string error;
};

asio::awaitable<void> read_to_end(Stream& stream, Reading& out) {
    for (;;) {
        uint8_t buffer[64];
        auto n = co_await stream.read_some(buffer, std::nullopt);
        if (!n.ok()) {
            out.error = n.error().message();
            co_return;
        }
        if (*n == 0) {
            out.ended = true;
            co_return;
        }
        out.reads.emplace_back(reinterpret_cast<const char*>(buffer), *n);
    }
}

class WatchedStream : public ::testing::Test {
  protected:
    // A connected pair: the stream under test, and the peer's plain descriptor.
    std::unique_ptr<Stream> open_pair(int& peer) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        peer = fds[1];
        peers_.push_back(peer);
        auto socket = qel_common::io::adopt_socket<Socket>(context_.get_executor(),
                                                           asio::local::stream_protocol(), fds[0]);
        return std::make_unique<Stream>(std::move(socket).value());
    }
    void start_reading(Stream& stream, Reading& out) {
        asio::co_spawn(context_, read_to_end(stream, out), asio::detached);
    }
    // Runs the runtime until the condition holds, for at most two seconds.
    template <typename Condition>
    bool run_until(Condition done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            context_.run_one_for(std::chrono::milliseconds(10));
        return done();
    }
    void settle() {
        for (int i = 0; i < 10; ++i)
            context_.poll();
    }
    static void send(int fd, const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    ~WatchedStream() override {
        for (int fd : peers_)
            if (fd >= 0)
                ::close(fd);
    }
    // The peer's end: a half-close, or the descriptor closed (marked so the fixture skips it).
    void end(int& fd, bool close_it) {
        if (!close_it) {
            ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
            return;
        }
        for (int& kept : peers_)
            if (kept == fd)
                kept = -1;
        ::close(fd);
    }

    asio::io_context context_{1};
    std::vector<int> peers_;
};

enum class When { WithTheLastBytes, BeforeTheWatch, WhileTheReadWaits };

struct EndCase {
    const char* name;
    When when;
    bool close_it;
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerEnds : public WatchedStream, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PeerEnds, TheReadGetsEveryByteAndThenTheEnd) {
    const EndCase& c = GetParam();
    int peer = -1;
    auto stream = open_pair(peer);
    Reading reading;
    if (c.when == When::BeforeTheWatch) {
        send(peer, "a");
        end(peer, c.close_it);
        stream->watch_hangup();
        start_reading(*stream, reading);
        ASSERT_TRUE(run_until([&] { return reading.ended || !reading.error.empty(); }));
        EXPECT_EQ(reading.reads, std::vector<std::string>{"a"});
        EXPECT_TRUE(reading.ended) << reading.error;
        return;
    }
    stream->watch_hangup();
    start_reading(*stream, reading);
    send(peer, "a");
    // The first read takes "a" and leaves the socket empty: the next one waits untried.
    ASSERT_TRUE(run_until([&] { return reading.reads.size() == 1; }));
    settle();
    // With "b", one signal reports both: the read that takes "b" cannot see the end behind it.
    if (c.when == When::WithTheLastBytes)
        send(peer, "b");
    end(peer, c.close_it);
    ASSERT_TRUE(run_until([&] { return reading.ended || !reading.error.empty(); }))
        << "the read still waits";
    EXPECT_TRUE(reading.ended) << reading.error;
    std::string bytes;
    for (const auto& read : reading.reads)
        bytes += read;
    EXPECT_EQ(bytes, c.when == When::WithTheLastBytes ? "ab" : "a");
    if (!c.close_it) {
        // A half-closed peer still reads what the stream writes.
        const std::string reply = "reply";
        auto written = stream->try_write_some(qel_common::as_bytes(reply));
        ASSERT_TRUE(written && written->ok());
        char got[16] = {};
        EXPECT_EQ(::recv(peer, got, sizeof got, 0), static_cast<ssize_t>(reply.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerEnds,
    ::testing::Values(EndCase{"HalfCloseWithTheLastBytes", When::WithTheLastBytes, false},
                      EndCase{"CloseWithTheLastBytes", When::WithTheLastBytes, true},
                      EndCase{"HalfCloseBeforeTheWatch", When::BeforeTheWatch, false},
                      EndCase{"CloseBeforeTheWatch", When::BeforeTheWatch, true},
                      EndCase{"HalfCloseWhileTheReadWaits", When::WhileTheReadWaits, false},
                      EndCase{"CloseWhileTheReadWaits", When::WhileTheReadWaits, true}),
    [](const auto& info) { return std::string(info.param.name); });

// More ends at once than the watch takes from its set in one call.
TEST_F(WatchedStream, ManyPeersEndingAtOnceAreAllSeen) {
    constexpr int kStreams = 150;
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<int> peers(kStreams);
    std::vector<Reading> readings(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(open_pair(peers[static_cast<size_t>(i)]));
        streams.back()->watch_hangup();
        start_reading(*streams.back(), readings[static_cast<size_t>(i)]);
        send(peers[static_cast<size_t>(i)], "x");
    }
    ASSERT_TRUE(run_until([&] {
        for (const auto& r : readings)
            if (r.reads.empty())
                return false;
        return true;
    }));
    settle();
    for (int i = 0; i < kStreams; ++i) {
        send(peers[static_cast<size_t>(i)], "y");
        end(peers[static_cast<size_t>(i)], false);
    }
    int ended = 0;
    run_until([&] {
        ended = 0;
        for (const auto& r : readings)
            ended += r.ended ? 1 : 0;
        return ended == kStreams;
    });
    EXPECT_EQ(ended, kStreams);
}

// The watch waits on its set only while it has something to watch: a runtime that runs until
// its work is done still ends once the last watched stream is gone.
TEST(HangupWatch, ARuntimeRunToItsEndIsNotKeptAlive) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string text = "last";
    ASSERT_EQ(::send(fds[1], text.data(), text.size(), MSG_NOSIGNAL), 4);
    ::close(fds[1]);
    auto task = [](int fd) -> asio::awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        auto socket =
            qel_common::io::adopt_socket<Socket>(executor, asio::local::stream_protocol(), fd);
        Stream stream(std::move(socket).value());
        stream.watch_hangup();
        Reading reading;
        co_await read_to_end(stream, reading);
        co_return reading.ended ? reading.reads.at(0) : reading.error;
    };
    // Hangs here, not fails, when the watch keeps the runtime busy.
    EXPECT_EQ(qel_common::run_to_completion(task(fds[0])), "last");
}

}  // namespace
