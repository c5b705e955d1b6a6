// Framed TCP connections against loopback peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qel_common/src/run_to_completion.h"
#include "qel_common/src/tcp/framed_tcp_stream.h"
#include "qel_common/src/tcp/socket_factory.h"
#include "testsupport/peers/network_peers.h"

namespace {

namespace asio = boost::asio;
using namespace qel_common::tcp;
using korvel::testing::loopback_target;
using korvel::testing::LoopbackServer;
using qel_common::Bytes;
using qel_common::Result;

// The frames, then "end", or the error text.
asio::awaitable<std::vector<std::string>> read_all(std::string target) {
    auto stream = co_await connect_framed_tcp(target, std::nullopt, 2000);
    if (!stream.ok())
        co_return std::vector<std::string>{"connect: " + stream.error().message()};
    co_return co_await korvel::testing::received_texts([&] { return stream->next_tcp_frame(); }, 6);
}

TEST(FramedTcp, FramesThenTheEndAndAnEndInsideAFrame) {
    struct Case {
        std::string bytes;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {std::string("\x04"
                     "A"
                     "\x08"
                     "BC",
                     5),
         {"A", "BC", "end"}},
        {"", {"end"}},
        {std::string("\x00", 1), {"", "end"}},
        // Reported once, then the end.
        {std::string("\x0c"
                     "A",
                     2),
         {"error: bytes remaining on stream", "end"}},
        {std::string("\x04"
                     "A"
                     "\x01",
                     3),
         {"A", "error: bytes remaining on stream", "end"}},
    };
    for (const auto& c : cases) {
        const auto peer = LoopbackServer::one_shot(c.bytes);
        EXPECT_EQ(qel_common::run_to_completion(read_all(loopback_target(peer->port()))),
                  c.expected);
    }
}

TEST(FramedTcp, RoundTripAndLocalAddress) {
    auto echo = LoopbackServer::echo();
    const auto received =
        qel_common::run_to_completion([&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> got;
            auto stream =
                co_await connect_framed_tcp(loopback_target(echo->port()), std::nullopt, 2000);
            EXPECT_TRUE(stream.ok());
            EXPECT_EQ(stream->local_address().address().to_string(), "127.0.0.1");
            EXPECT_NE(stream->local_address().port(), 0);
            for (const std::string& payload :
                 {std::string(), std::string(63, 'a'), std::string(70000, 'b')}) {
                auto sent = co_await stream->send_frame_bytes(qel_common::as_bytes(payload));
                EXPECT_TRUE(sent.ok());
                auto frame = co_await stream->next_tcp_frame();
                EXPECT_TRUE(frame.ok() && *frame);
                got.emplace_back(qel_common::as_text(**frame));
            }
            co_return got;
        }());
    EXPECT_EQ(received,
              (std::vector<std::string>{"", std::string(63, 'a'), std::string(70000, 'b')}));
}

TEST(FramedTcp, TimedReceiveGivesAbsentAndKeepsWhatArrived) {
    auto echo = LoopbackServer::echo();
    qel_common::run_to_completion([&]() -> asio::awaitable<int> {
        auto stream =
            co_await connect_framed_tcp(loopback_target(echo->port()), std::nullopt, 2000);
        EXPECT_TRUE(stream.ok());
        auto nothing = co_await stream->next_tcp_frame_timeout(50);
        EXPECT_TRUE(nothing.ok() && !*nothing);
        // Half a frame, then the limit: nothing is lost when the rest arrives.
        const Bytes head{0x08, 'x'};
        auto& socket = stream->byte_stream().socket();
        socket.write_some(asio::buffer(head));
        auto partial = co_await stream->next_tcp_frame_timeout(100);
        EXPECT_TRUE(partial.ok() && !*partial);
        const Bytes tail{'y'};
        socket.write_some(asio::buffer(tail));
        auto whole = co_await stream->next_tcp_frame_timeout(2000);
        EXPECT_TRUE(whole.ok() && *whole);
        EXPECT_EQ(qel_common::as_text(**whole), "xy");
        co_return 0;
    }());
}

TEST(FramedTcp, EachResolvedAddressIsTriedInTurn) {
    auto echo = LoopbackServer::echo();
    const uint16_t closed_port = korvel::testing::free_loopback_port();
    auto previous = replace_resolver(
        [&](const std::string& host, uint16_t port) -> Result<std::vector<Endpoint>> {
            if (host == "dual.test")
                return std::vector<Endpoint>{Endpoint(asio::ip::make_address("::1"), closed_port),
                                             Endpoint(asio::ip::make_address("127.0.0.1"), port)};
            if (host == "v6only.test")
                return std::vector<Endpoint>{Endpoint(asio::ip::make_address("::1"), port)};
            if (host == "none.test")
                return std::vector<Endpoint>{};
            return qel_common::Error(qel_common::ErrorKind::Other,
                                     "failed to lookup address information");
        });
    const std::string port = std::to_string(echo->port());
    const auto outcome = [&](std::string target, std::optional<Endpoint> local) {
        return qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
            auto stream = co_await connect_framed_tcp(target, local, 1000);
            co_return stream.ok() ? "ok" : stream.error().message();
        }());
    };
    EXPECT_EQ(outcome("dual.test:" + port, std::nullopt), "ok");
    const Endpoint any_v4(asio::ip::address_v4(), 0);
    EXPECT_EQ(outcome("v6only.test:" + port, any_v4), "Failed to connect to v6only.test:" + port);
    EXPECT_EQ(outcome("none.test:" + port, std::nullopt), "Failed to connect to none.test:" + port);
    EXPECT_EQ(outcome("unknown.test:1", std::nullopt), "failed to lookup address information");
    EXPECT_EQ(outcome("nocolon", std::nullopt), "invalid socket address");
    EXPECT_EQ(outcome("host:99999", std::nullopt), "invalid port value");
    EXPECT_EQ(outcome(loopback_target(closed_port), std::nullopt),
              "Failed to connect to " + loopback_target(closed_port));
    replace_resolver(previous);
}

TEST(FramedTcp, TwoConnectionsShareOneLocalPort) {
    auto first_server = LoopbackServer::echo();
    auto second_server = LoopbackServer::echo();
    qel_common::run_to_completion([&]() -> asio::awaitable<int> {
        auto first =
            co_await connect_framed_tcp(loopback_target(first_server->port()), std::nullopt, 2000);
        EXPECT_TRUE(first.ok());
        auto second = co_await connect_framed_tcp(loopback_target(second_server->port()),
                                                  first->local_address(), 2000);
        EXPECT_TRUE(second.ok()) << second.error().message();
        EXPECT_EQ(second->local_address(), first->local_address());
        co_return 0;
    }());
}

TEST(FramedTcp, ASilentPeerRunsIntoTheLimit) {
    auto silent = LoopbackServer::silent();
    const auto started = std::chrono::steady_clock::now();
    qel_common::run_to_completion([&]() -> asio::awaitable<int> {
        auto stream =
            co_await connect_framed_tcp(loopback_target(silent->port()), std::nullopt, 2000);
        EXPECT_TRUE(stream.ok());
        auto next = co_await stream->next_tcp_frame(qel_common::io::deadline_after(100));
        EXPECT_FALSE(next.ok());
        EXPECT_EQ(next.error().message(), "deadline has elapsed");
        co_return 0;
    }());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

}  // namespace

// A resolver for the lookup tests: each call blocks until the test opens the gate (or until all
// `together` calls are in flight at once), and the calls in flight are counted.
class GatedResolver {
  public:
    explicit GatedResolver(int together) : together_(together) {
        previous_ = replace_resolver([this](const std::string&, uint16_t port) {
            std::unique_lock lock(mutex_);
            ++in_flight_;
            most_in_flight_ = std::max(most_in_flight_, in_flight_);
            changed_.notify_all();
            // The safety limit only keeps a broken build from hanging; no result depends on it.
            changed_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return open_ || most_in_flight_ >= together_; });
            --in_flight_;
            ++returned_;
            changed_.notify_all();
            return Result<std::vector<Endpoint>>(
                std::vector<Endpoint>{Endpoint(asio::ip::make_address("127.0.0.1"), port)});
        });
    }
    ~GatedResolver() {
        open();
        wait_until_returned(calls_returned_limit_);
        replace_resolver(previous_);
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int most_in_flight() {
        std::lock_guard lock(mutex_);
        return most_in_flight_;
    }
    // Waits until `count` calls have returned from the resolver.
    void wait_until_returned(int count) {
        std::unique_lock lock(mutex_);
        calls_returned_limit_ = std::max(calls_returned_limit_, count);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return returned_ >= count; });
    }
    int returned() {
        std::lock_guard lock(mutex_);
        return returned_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int together_;
    int in_flight_ = 0;
    int most_in_flight_ = 0;
    int returned_ = 0;
    int calls_returned_limit_ = 0;
    bool open_ = false;
    Resolver previous_;
};

// Lookups start when their connections start: six at once are all in the resolver together, so
// none waits behind another (a latency figure would otherwise include the others' lookups).
TEST(Lookup, ConcurrentLookupsRunTogether) {
    GatedResolver resolver(6);
    asio::io_context context;
    int answered = 0;
    for (int i = 0; i < 6; ++i) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto addresses = co_await resolve_async("slow.test", 7);
                if (addresses.ok() && addresses->size() == 1)
                    ++answered;
            },
            asio::detached);
    }
    context.run();
    EXPECT_EQ(resolver.most_in_flight(), 6);
    EXPECT_EQ(answered, 6);
}

// A task cancelled while its lookup runs (a time limit that won the race) goes on at once; the
// lookup's late answer, after the task and its runtime are gone, is dropped without harm.
TEST(Lookup, ACancelledLookupEndsAtOnceAndItsLateAnswerIsDropped) {
    GatedResolver resolver(100);
    {
        asio::io_context context;
        asio::steady_timer limit(context, std::chrono::milliseconds(50));
        std::string outcome;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                auto first = co_await (resolve_async("slow.test", 7) ||
                                       limit.async_wait(asio::use_awaitable));
                outcome = first.index() == 1 ? "limit" : "lookup";
            },
            asio::detached);
        context.run();
        EXPECT_EQ(outcome, "limit");
        EXPECT_EQ(resolver.returned(), 0) << "the task waited for the lookup";
    }
    resolver.open();
    resolver.wait_until_returned(1);
    EXPECT_EQ(resolver.returned(), 1);
}
