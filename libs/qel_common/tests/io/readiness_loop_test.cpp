// The readiness loop reads a socket only when its set reports it, so whatever the kernel leaves
// behind a read must still be reported: the rest after a read that a descriptor or an
// out-of-band mark cut short, and the peer's end however it comes. A socket left for later must
// not keep the loop busy, and a socket that goes must leave nothing behind that could still be
// called, also when its descriptor was closed behind it. Every case runs with the epoll set and
// with the portable kind; a reader that misses a report waits for ever, which these tests see as
// a read that does not end in time. The file also builds against the loop as the system without
// epoll has it, and as the shipped build has it (no checks), where a broken rule is shown by what
// it leaves behind rather than by the check that stops it.
#include "qel_common/src/io/readiness_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel_common/src/run_to_completion.h"
#include "testsupport/frame_client.h"

namespace {

namespace asio = boost::asio;
namespace io = qel_common::io;
using io::ReadinessKind;
using io::ReadySocket;

std::string kind_name(ReadinessKind kind) {
    return kind == ReadinessKind::Epoll ? "Epoll" : "Portable";
}

std::vector<ReadinessKind> kinds() {
    std::vector<ReadinessKind> all{ReadinessKind::Portable};
    if (io::has_epoll_readiness())
        all.insert(all.begin(), ReadinessKind::Epoll);
    return all;
}

// Open descriptors of this process.
size_t open_descriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// What a stream read until its end, or the first error.
struct Reading {
    std::string bytes;
    bool ended = false;
    std::string error;
    bool done() const { return ended || !error.empty(); }
};

asio::awaitable<void> read_to_end(ReadySocket& socket, Reading& out) {
    for (;;) {
        uint8_t buffer[64];
        auto n = co_await socket.read_some(buffer, std::nullopt);
        if (!n.ok()) {
            out.error = n.error().message();
            co_return;
        }
        if (*n == 0) {
            out.ended = true;
            co_return;
        }
        out.bytes.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

// A runtime on the test's thread whose sockets are of the kind under test, and plain peers.
class ReadinessTest : public ::testing::TestWithParam<ReadinessKind> {
  protected:
    ReadinessTest() { EXPECT_TRUE(io::select_readiness(context_, GetParam())); }
    ~ReadinessTest() override {
        for (int fd : peers_)
            if (fd >= 0)
                ::close(fd);
    }

    // A connected pair: the socket under test (adopted now, or by adopt_later), and the peer's
    // plain descriptor.
    std::unique_ptr<ReadySocket> open_pair(int& peer) {
        const int ours = pair(peer);
        return adopt(ours);
    }
    int pair(int& peer) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        peer = fds[1];
        peers_.push_back(peer);
        return fds[0];
    }
    std::unique_ptr<ReadySocket> adopt(int fd) {
        auto socket = ReadySocket::adopt(context_.get_executor(), fd);
        EXPECT_TRUE(socket.ok()) << socket.error().message();
        return std::make_unique<ReadySocket>(std::move(socket).value());
    }

    void start_reading(ReadySocket& socket, Reading& out) {
        asio::co_spawn(context_, read_to_end(socket, out), asio::detached);
    }
    // Runs the runtime until the condition holds, for at most two seconds. (A runtime that ran
    // out of work stops, and is started again here.)
    template <typename Condition>
    bool run_until(Condition done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            context_.restart();
            context_.run_one_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Runs what is ready until nothing is (at most a thousand handlers); how many ran.
    size_t settle() {
        size_t ran = 0;
        context_.restart();
        while (ran < 1000 && context_.poll_one())
            ++ran;
        return ran;
    }
    static void send(int fd, const std::string& text, int flags = 0) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL | flags),
                  static_cast<ssize_t>(text.size()));
    }
    // The peer's end: a half-close, or the descriptor closed (marked so the fixture skips it).
    void end(int fd, bool close_it) {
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

std::string kind_label(const ::testing::TestParamInfo<ReadinessKind>& info) {
    return kind_name(info.param);
}

enum class When { WithTheLastBytes, BeforeTheSocketIsRegistered, WhileTheReadWaits };

struct EndCase {
    const char* name;
    When when;
    bool close_it;
};

class PeerEnds : public ReadinessTest {};

TEST_P(PeerEnds, TheReadGetsEveryByteAndThenTheEnd) {
    const EndCase cases[] = {
        {"HalfCloseWithTheLastBytes", When::WithTheLastBytes, false},
        {"CloseWithTheLastBytes", When::WithTheLastBytes, true},
        {"HalfCloseBeforeTheSocketIsRegistered", When::BeforeTheSocketIsRegistered, false},
        {"CloseBeforeTheSocketIsRegistered", When::BeforeTheSocketIsRegistered, true},
        {"HalfCloseWhileTheReadWaits", When::WhileTheReadWaits, false},
        {"CloseWhileTheReadWaits", When::WhileTheReadWaits, true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = -1;
        const int ours = pair(peer);
        std::unique_ptr<ReadySocket> socket;
        Reading reading;
        if (c.when == When::BeforeTheSocketIsRegistered) {
            send(peer, "a");
            end(peer, c.close_it);
        }
        socket = adopt(ours);
        start_reading(*socket, reading);
        if (c.when != When::BeforeTheSocketIsRegistered) {
            send(peer, "a");
            // The read takes "a" and ended short: the next one waits for the set's report.
            ASSERT_TRUE(run_until([&] { return reading.bytes == "a"; }));
            settle();
            // With "b", the bytes and the end come together.
            if (c.when == When::WithTheLastBytes)
                send(peer, "b");
            end(peer, c.close_it);
        }
        ASSERT_TRUE(run_until([&] { return reading.done(); })) << "the read still waits";
        EXPECT_TRUE(reading.ended) << reading.error;
        EXPECT_EQ(reading.bytes, c.when == When::WithTheLastBytes ? "ab" : "a");
        if (!c.close_it) {
            // A half-closed peer still reads what the socket writes.
            const std::string reply = "reply";
            auto written = socket->try_write_some(qel_common::as_bytes(reply));
            ASSERT_TRUE(written && written->ok());
            char got[16] = {};
            EXPECT_EQ(::recv(peer, got, sizeof got, 0), static_cast<ssize_t>(reply.size()));
        }
    }
}

void send_with_descriptor(int fd, const std::string& text, int passed) {
    ASSERT_EQ(korvel::testing::send_with_descriptor(fd, text, passed),
              static_cast<long>(text.size()));
}

struct ShortReadCase {
    const char* name;
    // What the peer sends before the socket is first read: bytes, each followed by something at
    // which the kernel ends a read, then the last bytes.
    void (*send)(int peer, int passed);
    const char* bytes;
};

class ShortReads : public ReadinessTest {};

// A holder serving in place collects every byte; no read is made before a report.
TEST_P(ShortReads, TheBytesBehindAreReadWithoutThePeerWritingAgain) {
    const ShortReadCase cases[] = {
        {"AfterAMessageThatCarriedADescriptor",
         [](int peer, int passed) {
             send_with_descriptor(peer, "A", passed);
             send(peer, "B");
         },
         "AB"},
        {"AtAnOutOfBandMark",
         [](int peer, int) {
             send(peer, "A");
             send(peer, "!", MSG_OOB);
             send(peer, "B");
         },
         "AB"},
        // The kernel holds one out-of-band byte: a second one makes the first an ordinary byte.
        {"TwoOutOfBandBytes",
         [](int peer, int) {
             send(peer, "A");
             send(peer, "!", MSG_OOB);
             send(peer, "B");
             send(peer, "?", MSG_OOB);
             send(peer, "C");
         },
         "A!BC"},
        {"DescriptorsAndAMarkInTurn",
         [](int peer, int passed) {
             send_with_descriptor(peer, "A", passed);
             send(peer, "!", MSG_OOB);
             send_with_descriptor(peer, "B", passed);
             send(peer, "C");
         },
         "ABC"},
    };
    for (const ShortReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = -1;
        auto socket = open_pair(peer);
        int passed_pair[2];
        ASSERT_EQ(::pipe2(passed_pair, O_CLOEXEC), 0);
        const size_t descriptors_before = open_descriptors();
        c.send(peer, passed_pair[0]);
        std::string bytes;
        std::optional<std::exception_ptr> outcome;
        auto step = [&]() {
            for (;;) {
                uint8_t buffer[64];
                auto n = socket->try_read_some(buffer);
                if (!n)
                    return ReadySocket::Step::NextReport;
                if (!n->ok() || **n == 0)
                    return ReadySocket::Step::Done;
                bytes.append(reinterpret_cast<const char*>(buffer), **n);
            }
        };
        socket->async_serve(std::ref(step), [&](std::exception_ptr failure) { outcome = failure; });
        const std::string expected = c.bytes;
        EXPECT_TRUE(run_until([&] { return bytes.size() >= expected.size(); }))
            << "read so far: " << bytes;
        EXPECT_EQ(bytes, expected);
        // Nothing the marks leave behind keeps the set reporting the socket.
        settle();
        EXPECT_EQ(settle(), 0u) << "the loop keeps taking reports";
        // The descriptors never entered this process's table.
        EXPECT_EQ(open_descriptors(), descriptors_before);
        ::close(passed_pair[0]);
        ::close(passed_pair[1]);
        end(peer, true);
        EXPECT_TRUE(run_until([&] { return outcome.has_value(); }));
    }
}

class Loop : public ReadinessTest {};

// More ends at once than the set hands out in one batch.
TEST_P(Loop, ManyPeersEndingAtOnceAreAllSeen) {
    constexpr size_t kSockets = 150;
    std::vector<std::unique_ptr<ReadySocket>> sockets;
    std::vector<int> peers(kSockets);
    std::vector<Reading> readings(kSockets);
    for (size_t i = 0; i < kSockets; ++i) {
        sockets.push_back(open_pair(peers[i]));
        start_reading(*sockets.back(), readings[i]);
        send(peers[i], "x");
    }
    ASSERT_TRUE(run_until([&] {
        for (const auto& r : readings)
            if (r.bytes.empty())
                return false;
        return true;
    }));
    settle();
    for (size_t i = 0; i < kSockets; ++i) {
        send(peers[i], "y");
        end(peers[i], false);
    }
    size_t ended = 0;
    run_until([&] {
        ended = 0;
        for (const auto& r : readings)
            ended += r.ended && r.bytes == "xy" ? 1 : 0;
        return ended == kSockets;
    });
    EXPECT_EQ(ended, kSockets);
}

// Bytes left for later must not make the set report the socket at every batch: once nobody
// reads it, the runtime has nothing to do.
TEST_P(Loop, ASocketWithBytesThatNobodyReadsLeavesTheRuntimeIdle) {
    int peer = -1;
    auto socket = open_pair(peer);
    send(peer, std::string(1000, 'q'));
    bool stepped = false;
    bool finished = false;
    // One short read, then the holder stops serving with bytes left.
    auto step = [&]() {
        uint8_t buffer[10];
        EXPECT_TRUE(socket->try_read_some(buffer));
        stepped = true;
        return ReadySocket::Step::Done;
    };
    socket->async_serve(std::ref(step), [&](std::exception_ptr) { finished = true; });
    ASSERT_TRUE(run_until([&] { return finished; }));
    EXPECT_TRUE(stepped);
    settle();
    // The peer writes more while nobody reads: at most its report is taken, once.
    send(peer, "more");
    settle();
    EXPECT_EQ(settle(), 0u) << "the loop keeps taking reports nobody asked for";
    // A reader that comes later gets what waited.
    Reading reading;
    start_reading(*socket, reading);
    end(peer, true);
    ASSERT_TRUE(run_until([&] { return reading.done(); }));
    EXPECT_EQ(reading.bytes.size(), 990u + 4u);
}

struct QueuedCase {
    const char* name;
    bool serving;
};

// Destroying a socket completes what waits on it with operation aborted, once and later, never
// inside the destruction.
TEST_P(Loop, ASocketDestroyedWithAQueuedWaitCompletesItAbortedAfterwards) {
    for (const QueuedCase c : {QueuedCase{"Wait", false}, QueuedCase{"Serving", true}}) {
        SCOPED_TRACE(c.name);
        int peer = -1;
        auto socket = open_pair(peer);
        // Nothing to read: after this the socket waits for a report.
        uint8_t buffer[8];
        ASSERT_FALSE(socket->try_read_some(buffer));
        int completions = 0;
        bool aborted = false;
        bool destroying = false;
        if (c.serving) {
            auto step = [] { return ReadySocket::Step::NextReport; };
            socket->async_serve(step, [&](std::exception_ptr failure) {
                EXPECT_FALSE(destroying);
                ++completions;
                try {
                    if (failure)
                        std::rethrow_exception(failure);
                } catch (const boost::system::system_error& e) {
                    aborted = e.code() == asio::error::operation_aborted;
                }
            });
        } else {
            socket->async_wait(ReadySocket::wait_read, [&](boost::system::error_code ec) {
                EXPECT_FALSE(destroying);
                ++completions;
                aborted = ec == asio::error::operation_aborted;
            });
        }
        settle();
        ASSERT_EQ(completions, 0);
        destroying = true;
        socket.reset();
        destroying = false;
        // The peer finds the socket closed, and nothing is reported for it.
        EXPECT_EQ(::send(peer, "late", 4, MSG_NOSIGNAL), -1);
        settle();
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(aborted);
    }
}

// A socket that leaves while the batch of reports is handed out never gets the report taken for
// it: each of the two steps destroys the other socket, so only the first may run.
TEST_P(Loop, AReportTakenForASocketThatLeavesIsNotDelivered) {
    int peers[2];
    std::unique_ptr<ReadySocket> sockets[2];
    int steps = 0;
    int completions = 0;
    std::function<ReadySocket::Step()> step[2];
    for (int i = 0; i < 2; ++i) {
        sockets[i] = open_pair(peers[i]);
        uint8_t buffer[8];
        ASSERT_FALSE(sockets[i]->try_read_some(buffer));
        step[i] = [&, i] {
            ++steps;
            sockets[1 - i].reset();
            uint8_t bytes[8];
            while (sockets[i]->try_read_some(bytes)) {
            }
            return ReadySocket::Step::NextReport;
        };
    }
    for (int i = 0; i < 2; ++i) {
        sockets[i]->async_serve(std::ref(step[i]), [&](std::exception_ptr) { ++completions; });
    }
    settle();
    // Both reports are ready before the runtime takes either.
    send(peers[0], "0");
    send(peers[1], "1");
    ASSERT_TRUE(run_until([&] { return completions == 1; }));
    settle();
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(completions, 1) << "the destroyed socket's operation ends aborted, the other waits";
}

// What a step throws comes out where the serving is awaited; the socket serves again after it.
TEST_P(Loop, WhatAStepThrowsComesOutWhereTheServingIsAwaited) {
    int peer = -1;
    auto socket = open_pair(peer);
    std::string outcome;
    int served = 0;
    auto task = [&]() -> asio::awaitable<void> {
        auto throwing = []() -> ReadySocket::Step { throw std::runtime_error("step failed"); };
        try {
            co_await socket->async_serve(throwing, asio::use_awaitable);
            outcome = "no exception";
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        auto reading = [&] {
            uint8_t buffer[8];
            while (auto n = socket->try_read_some(buffer))
                served += n->ok() ? static_cast<int>(**n) : 0;
            return served >= 3 ? ReadySocket::Step::Done : ReadySocket::Step::NextReport;
        };
        co_await socket->async_serve(std::ref(reading), asio::use_awaitable);
    };
    bool done = false;
    asio::co_spawn(context_, task(), [&](std::exception_ptr) { done = true; });
    send(peer, "abc");
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(outcome, "step failed");
    EXPECT_EQ(served, 3);
}

#if !defined(QEL_READINESS_AS_SHIPPED)
// Only the holder destroys its socket, from its own coroutine. A step that does is stopped as it
// returns, by a flag of the step's own: the socket's memory is gone by then and is not read.
TEST_P(Loop, ASocketDestroyedInsideItsOwnStepIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            int peer = -1;
            auto socket = open_pair(peer);
            auto destroying = [&]() -> ReadySocket::Step {
                socket.reset();
                return ReadySocket::Step::Done;
            };
            asio::co_spawn(context_, socket->async_serve(destroying, asio::use_awaitable),
                           asio::detached);
            send(peer, "x");
            run_until([] { return false; });
        },
        "not destroyed inside its own step");
}
#endif

// A wait under a time limit that passes is taken back; the socket is as it was.
TEST_P(Loop, AWaitWhoseLimitPassesLeavesTheSocketUsable) {
    int peer = -1;
    auto socket = open_pair(peer);
    auto on_context = [&](auto task) {
        std::optional<std::string> out;
        asio::co_spawn(context_, std::move(task),
                       [&](std::exception_ptr, std::string value) { out = value; });
        EXPECT_TRUE(run_until([&] { return out.has_value(); }));
        return out.value_or("no result");
    };
    auto read_task = [&](uint64_t ms) -> asio::awaitable<std::string> {
        uint8_t buffer[16];
        auto n = co_await socket->read_some(buffer, io::deadline_after(ms));
        co_return n.ok() ? std::string(reinterpret_cast<char*>(buffer), *n) : n.error().message();
    };
    EXPECT_EQ(on_context(read_task(20)), "deadline has elapsed");
    send(peer, "late");
    EXPECT_EQ(on_context(read_task(1000)), "late");

    // Writes: fill the socket, wait in vain, then let the peer read.
    const std::string chunk(65536, 'w');
    while (auto n = socket->try_write_some(qel_common::as_bytes(chunk))) {
        ASSERT_TRUE(n->ok());
    }
    auto write_task = [&](uint64_t ms) -> asio::awaitable<std::string> {
        auto n = co_await socket->write_some(qel_common::as_bytes(chunk), io::deadline_after(ms));
        co_return n.ok() ? "written" : n.error().message();
    };
    EXPECT_EQ(on_context(write_task(20)), "deadline has elapsed");
    char drain[65536];
    while (::recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(on_context(write_task(1000)), "written");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeerEnds, ::testing::ValuesIn(kinds()), kind_label);
INSTANTIATE_TEST_SUITE_P(Kinds, ShortReads, ::testing::ValuesIn(kinds()), kind_label);
INSTANTIATE_TEST_SUITE_P(Kinds, Loop, ::testing::ValuesIn(kinds()), kind_label);

// Code outside a ReadySocket that closes the socket's descriptor while its file stays open (a
// duplicate, a child that holds it) leaves the kernel's entry for the socket in the set, where no
// call reaches it any more. Each way the loop finds that out is a broken rule; as shipped, the
// socket fails, once, and the loop neither spins nor reaches the socket's memory after it has
// gone, while the set's other sockets are served on.
class ClosedBehind : public ReadinessTest {
  protected:
    enum class Then { AWriterIsWoken, AWriterIsCancelled, ItGoesBackToItsEdges, ItIsDestroyed };

    ClosedBehind() {
        other_ = open_pair(other_peer_);
        start_reading(*other_, other_reading_);
    }
    ~ClosedBehind() override {
        if (held_ >= 0)
            ::close(held_);
    }

    // Readies the socket, closes its descriptor behind it, and makes the loop change or drop its
    // registration.
    void run(Then then) {
        socket_ = open_pair(peer_);
        auto count = [this](boost::system::error_code ec) {
            ++completions_;
            completed_with_ = ec;
        };
        switch (then) {
            case Then::AWriterIsWoken:
            case Then::AWriterIsCancelled: {
                const std::string chunk(65536, 'w');
                while (auto n = socket_->try_write_some(qel_common::as_bytes(chunk))) {
                    ASSERT_TRUE(n->ok());
                }
                socket_->async_wait(ReadySocket::wait_write,
                                    asio::bind_cancellation_slot(cancel_.slot(), count));
                settle();
                close_behind();
                if (then == Then::AWriterIsCancelled) {
                    cancel_.emit(asio::cancellation_type::terminal);
                } else {
                    char drain[65536];
                    while (::recv(peer_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
                    }
                }
                break;
            }
            case Then::ItGoesBackToItsEdges: {
                // The step reads nothing: the set reports the socket again with nobody to read
                // it, and takes it back to its edges.
                send(peer_, "x");
                auto step = [this] {
                    close_behind();
                    return ReadySocket::Step::Done;
                };
                socket_->async_serve(step, [](std::exception_ptr) {});
                break;
            }
            case Then::ItIsDestroyed:
                close_behind();
                socket_.reset();
                // The kernel's entry reports these.
                send(peer_, "x");
                break;
        }
        settle();
    }
    void close_behind() {
        held_ = ::dup(socket_->native_handle());
        ::close(socket_->native_handle());
    }

    std::unique_ptr<ReadySocket> other_;
    int other_peer_ = -1;
    Reading other_reading_;
    std::unique_ptr<ReadySocket> socket_;
    int peer_ = -1;
    int held_ = -1;
    asio::cancellation_signal cancel_;
    int completions_ = 0;
    boost::system::error_code completed_with_;
};

TEST_P(ClosedBehind, ASocketWhoseDescriptorWasClosedBehindItFails) {
    struct Case {
        const char* name;
        Then then;
        // As shipped: what the wait got, if there was one.
        boost::system::error_code wait_got;
    };
    const Case cases[] = {
        {"AWriterIsWoken", Then::AWriterIsWoken, {}},
        {"AWriterIsCancelled", Then::AWriterIsCancelled, asio::error::operation_aborted},
        {"ItGoesBackToItsEdges", Then::ItGoesBackToItsEdges, {}},
        {"ItIsDestroyed", Then::ItIsDestroyed, {}},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(QEL_READINESS_AS_SHIPPED)
        run(c.then);
        EXPECT_EQ(settle(), 0u) << "the loop keeps taking reports";
        const bool waited = c.then == Then::AWriterIsWoken || c.then == Then::AWriterIsCancelled;
        EXPECT_EQ(completions_, waited ? 1 : 0);
        EXPECT_EQ(completed_with_, c.wait_got);
        if (socket_) {
            // Its holder learns it at its next write or wait.
            auto written = socket_->try_write_some(qel_common::as_bytes(std::string("x")));
            ASSERT_TRUE(written);
            EXPECT_FALSE(written->ok());
            completions_ = 0;
            socket_->async_wait(ReadySocket::wait_read, [this](boost::system::error_code ec) {
                ++completions_;
                completed_with_ = ec;
            });
            settle();
            EXPECT_EQ(completions_, 1);
            EXPECT_EQ(completed_with_, boost::system::errc::bad_file_descriptor);
            socket_.reset();
        }
        send(other_peer_, c.name);
        EXPECT_TRUE(run_until([&] { return other_reading_.bytes.ends_with(c.name); }));
        ::close(held_);
        held_ = -1;
        completions_ = 0;
        completed_with_ = {};
#else
        EXPECT_DEATH(run(c.then), "a socket's descriptor is closed only by its ReadySocket");
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClosedBehind,
                         ::testing::ValuesIn(io::has_epoll_readiness()
                                                 ? std::vector<ReadinessKind>{ReadinessKind::Epoll}
                                                 : std::vector<ReadinessKind>{}),
                         kind_label);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ClosedBehind);

// The set waits on its descriptor only while it holds sockets: a runtime that runs until its work
// is done still ends once the last socket is gone.
TEST(ReadinessSet, ARuntimeRunToItsEndIsNotKeptAlive) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string text = "last";
    ASSERT_EQ(::send(fds[1], text.data(), text.size(), MSG_NOSIGNAL), 4);
    ::close(fds[1]);
    auto task = [](int fd) -> asio::awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        auto socket = ReadySocket::adopt(executor, fd);
        Reading reading;
        co_await read_to_end(*socket, reading);
        co_return reading.ended ? reading.bytes : reading.error;
    };
    // Hangs here, not fails, when the set keeps the runtime busy.
    EXPECT_EQ(qel_common::run_to_completion(task(fds[0])), "last");
}

// Rule 1 names the thread that runs the runtime, which need not be the one that made its sockets.
TEST(ReadinessSet, SocketsMadeBeforeTheRuntimeRunsAreServedOnTheThreadThatRunsIt) {
    for (const ReadinessKind kind : kinds()) {
        SCOPED_TRACE(kind_name(kind));
        asio::io_context context(1);
        ASSERT_TRUE(io::select_readiness(context, kind));
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto socket = ReadySocket::adopt(context.get_executor(), fds[0]);
        ASSERT_TRUE(socket.ok());
        Reading reading;
        auto task = [&reading](ReadySocket socket) -> asio::awaitable<void> {
            co_await read_to_end(socket, reading);
        };
        asio::co_spawn(context, task(std::move(socket).value()), asio::detached);
        std::thread runner([&] { context.run(); });
        ASSERT_EQ(::send(fds[1], "x", 1, MSG_NOSIGNAL), 1);
        ::close(fds[1]);
        runner.join();
        EXPECT_TRUE(reading.ended) << reading.error;
        EXPECT_EQ(reading.bytes, "x");
    }
}

// The set is a service of its runtime, and a runtime's services go in the reverse of the order
// they were made in: the set goes first where the runtime's reactor was made first (the
// service's main queue makes a timer before any socket), and last where the set was (a
// runtime whose readiness kind is chosen first). Either way a socket's queued wait goes
// uncalled with the coroutine that holds it, and the socket's descriptor closes.
TEST(ReadinessSet, ARuntimeThatGoesWithAQueuedWaitLeavesNothingOpen) {
    for (const ReadinessKind kind : kinds()) {
        for (const bool reactor_first : {true, false}) {
            SCOPED_TRACE(kind_name(kind) + (reactor_first ? ", reactor first" : ", set first"));
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            const size_t descriptors = open_descriptors();
            Reading reading;
            {
                asio::io_context context(1);
                std::optional<asio::steady_timer> timer;
                if (reactor_first)
                    timer.emplace(context);
                ASSERT_TRUE(io::select_readiness(context, kind));
                auto socket = ReadySocket::adopt(context.get_executor(), fds[0]);
                ASSERT_TRUE(socket.ok());
                auto task = [&reading](ReadySocket socket) -> asio::awaitable<void> {
                    co_await read_to_end(socket, reading);
                };
                asio::co_spawn(context, task(std::move(socket).value()), asio::detached);
                context.poll();
                ASSERT_FALSE(reading.done());
            }
            EXPECT_FALSE(reading.done());
            EXPECT_EQ(open_descriptors(), descriptors - 1);
            ::close(fds[1]);
        }
    }
}

}  // namespace
