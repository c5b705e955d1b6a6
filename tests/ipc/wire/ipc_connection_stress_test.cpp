// Many clients at once against the serving loop, each following a script drawn from a fixed
// seed: pipelined bursts of requests cut at random byte boundaries, some sent with a descriptor
// attached or before an out-of-band byte, frames that are no message behind good ones, requests
// answered at once and after a turn, readers that stop for a while, and every way of ending (a
// half-close, a close once answered, a frame cut short before a half-close, a reset mid-frame).
// Every reply must be the one to the next request in order, and every client must reach its end;
// a client that stops getting anywhere fails the test with what it was waiting for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/ipc/ipc_test_support.h"
#include "tests/ipc/wire/ipc_connection_test_support.h"
#include "testsupport/frame_client.h"
#include "testsupport/log_capture.h"

namespace {

using korvel::testing::frame_bytes;
using korvel::testing::theme_json;

constexpr uint32_t kSeed = 20270104;
// The sanitizer builds run the same mix, smaller: a few seconds each (ThreadSanitizer's is the
// slowest, about five on a loaded host).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kClients = 32;
constexpr int kBursts = 40;
#else
constexpr int kClients = 100;
constexpr int kBursts = 200;
#endif

enum class Ending { HalfClose, CloseWhenAnswered, CutFrameThenHalfClose, ResetMidFrame };

// What a client writes next.
struct Chunk {
    enum Kind { Bytes, WithDescriptor, OutOfBand } kind = Bytes;
    std::string bytes;
    // Replies the client must have had before it writes this, and for how long it then reads
    // nothing (writing on), so that the service's replies fill the socket and it must wait.
    size_t after_replies = 0;
    std::chrono::milliseconds pause{0};
};

struct Script {
    std::vector<Chunk> chunks;
    std::vector<std::string> replies;
    Ending ending = Ending::HalfClose;
};

Script draw_script(int client, std::mt19937& random) {
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    auto between = [&](size_t low, size_t high) { return low + random() % (high - low + 1); };
    Script script;
    script.ending = static_cast<Ending>(random() % 4);
    bool out_of_band_sent = false;
    int n = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        std::string bytes;
        const size_t answered_before = script.replies.size();
        // A reader that stops for a while behind a burst whose replies fill its socket.
        const bool stops = chance(5);
        const size_t requests = chance(10) || stops ? between(100, 400) : between(1, 12);
        for (size_t i = 0; i < requests; ++i) {
            if (chance(4)) {
                // Frames that are no message: dropped without a reply.
                bytes += frame_bytes(chance(50) ? "not json" : "\xff\xfe");
                continue;
            }
            std::string text =
                (chance(15) ? "w" : "c") + std::to_string(client) + "-" + std::to_string(n++);
            if (stops || chance(5))
                text += std::string(between(100, chance(20) ? 30000 : 3000), 'p');
            bytes += frame_bytes(theme_json(text));
            script.replies.push_back(theme_json(text));
        }
        // A closed-loop client waits for its replies before the next burst; others pipeline.
        const size_t after = chance(40) ? answered_before : 0;
        const std::chrono::milliseconds pause(stops ? between(2, 40) : 0);
        bool first = true;
        for (size_t at = 0; at < bytes.size();) {
            const size_t size =
                std::min(bytes.size() - at, chance(30) ? between(1, 3) : between(1, 9000));
            Chunk chunk;
            chunk.bytes = bytes.substr(at, size);
            chunk.kind = chance(3) ? Chunk::WithDescriptor : Chunk::Bytes;
            if (first) {
                chunk.after_replies = after;
                chunk.pause = pause;
                first = false;
            }
            script.chunks.push_back(std::move(chunk));
            at += size;
            // One out-of-band byte per client: a second one would turn the first into an
            // ordinary byte of the stream.
            if (!out_of_band_sent && chance(2)) {
                out_of_band_sent = true;
                script.chunks.push_back(Chunk{Chunk::OutOfBand, "!"});
            }
        }
    }
    if (script.ending == Ending::CutFrameThenHalfClose || script.ending == Ending::ResetMidFrame)
        script.chunks.push_back(Chunk{Chunk::Bytes, frame_bytes(theme_json("cut")).substr(0, 6)});
    return script;
}

// A client following its script, on the test's thread.
class Client {
  public:
    Client(int fd, Script script, int passed)
        : fd_(fd), script_(std::move(script)), passed_(passed) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Client() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(Client&&) = delete;

    bool finished() const { return finished_; }
    const std::string& failure() const { return failure_; }
    int fd() const { return fd_; }
    short events() const {
        if (finished_)
            return 0;
        short events = std::chrono::steady_clock::now() < pause_until_ ? 0 : POLLIN;
        if (next_ < script_.chunks.size() && script_.chunks[next_].after_replies <= matched_)
            events |= POLLOUT;
        return events;
    }
    // One round: what poll said of the socket. True when anything moved.
    bool step(short revents) {
        bool moved = false;
        if (revents & POLLOUT)
            moved |= write();
        if (revents & (POLLIN | POLLHUP | POLLERR))
            moved |= read();
        moved |= end_when_due();
        return moved;
    }
    std::string state() const {
        return "chunk " + std::to_string(next_) + "/" + std::to_string(script_.chunks.size()) +
               ", reply " + std::to_string(matched_) + "/" +
               std::to_string(script_.replies.size()) + ", ending " +
               std::to_string(static_cast<int>(script_.ending));
    }

  private:
    bool write() {
        Chunk& chunk = script_.chunks[next_];
        ssize_t n;
        if (chunk.kind == Chunk::OutOfBand) {
            n = ::send(fd_, "!", 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (chunk.kind == Chunk::WithDescriptor && offset_ == 0) {
            // Attached to the first part, if the socket takes only part.
            n = korvel::testing::send_with_descriptor(fd_, chunk.bytes, passed_, MSG_DONTWAIT);
        } else {
            n = ::send(fd_, chunk.bytes.data() + offset_, chunk.bytes.size() - offset_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n < 0)
            return errno == EAGAIN ? false : fail("write: " + std::string(strerror(errno)));
        offset_ += static_cast<size_t>(n);
        if (offset_ < chunk.bytes.size())
            return n > 0;
        if (chunk.pause.count() > 0)
            pause_until_ = std::chrono::steady_clock::now() + chunk.pause;
        offset_ = 0;
        ++next_;
        return true;
    }

    bool read() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN ? false : fail("read: " + std::string(strerror(errno)));
        if (n == 0) {
            if (matched_ != script_.replies.size())
                return fail("the service ended the connection early");
            finished_ = true;
            return true;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        for (;;) {
            if (pending_.empty())
                break;
            const size_t header = (static_cast<uint8_t>(pending_[0]) & 3u) + 1;
            if (pending_.size() < header)
                break;
            uint64_t value = 0;
            for (size_t i = 0; i < header; ++i)
                value |= uint64_t{static_cast<uint8_t>(pending_[i])} << (8 * i);
            const size_t length = value >> 2;
            if (pending_.size() < header + length)
                break;
            const std::string reply = pending_.substr(header, length);
            pending_.erase(0, header + length);
            if (matched_ == script_.replies.size())
                return fail("a reply nobody asked for");
            if (reply != script_.replies[matched_])
                return fail("reply " + std::to_string(matched_) + " is " + reply.substr(0, 40));
            ++matched_;
        }
        return true;
    }

    bool end_when_due() {
        if (ended_writing_ || next_ < script_.chunks.size())
            return false;
        ended_writing_ = true;
        switch (script_.ending) {
            case Ending::HalfClose:
            case Ending::CutFrameThenHalfClose:
                ::shutdown(fd_, SHUT_WR);
                return true;
            case Ending::ResetMidFrame:
                ::close(fd_);
                fd_ = -1;
                finished_ = true;
                return true;
            case Ending::CloseWhenAnswered:
                ended_writing_ = false;
                if (matched_ < script_.replies.size())
                    return false;
                ::close(fd_);
                fd_ = -1;
                finished_ = true;
                return true;
        }
        return false;
    }

    bool fail(std::string what) {
        failure_ = std::move(what) + " (" + state() + ")";
        finished_ = true;
        return true;
    }

    int fd_;
    Script script_;
    int passed_;
    size_t next_ = 0;
    size_t offset_ = 0;
    size_t matched_ = 0;
    std::chrono::steady_clock::time_point pause_until_;
    std::string pending_;
    bool ended_writing_ = false;
    bool finished_ = false;
    std::string failure_;
};

class ServingStress : public ::testing::TestWithParam<qel_common::io::ReadinessKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ServingStress,
                         ::testing::ValuesIn(korvel::testing::readiness_kinds()),
                         [](const auto& info) {
                             return korvel::testing::readiness_kind_name(info.param);
                         });

TEST_P(ServingStress, EveryReplyIsTheOneToTheNextRequestAndEveryClientReachesItsEnd) {
    korvel::testing::LogCapture logs;
    const size_t descriptors = korvel::testing::open_descriptors();
    int passed[2];
    ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
    size_t requests = 0;
    {
        korvel::testing::ServingRuntime runtime(GetParam());
        std::mt19937 random(kSeed);
        std::vector<std::unique_ptr<Client>> clients;
        for (int c = 0; c < kClients; ++c) {
            Script script = draw_script(c, random);
            requests += script.replies.size();
            const bool after_a_turn = c % 3 == 0;
            clients.push_back(std::make_unique<Client>(
                runtime.serve([after_a_turn](libkorvel::ipc::Data message,
                                             libkorvel::ipc::IpcConnection& connection) {
                    const bool waits = after_a_turn ||
                                       korvel::testing::theme_text(message).value_or("c")[0] == 'w';
                    return waits ? korvel::testing::answer_after_a_turn(std::move(message),
                                                                        connection)
                                 : korvel::testing::answer_at_once(std::move(message), connection);
                }),
                std::move(script), passed[0]));
        }
        auto last_move = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<pollfd> polled;
            std::vector<Client*> owners;
            for (auto& client : clients) {
                if (client->finished())
                    continue;
                polled.push_back(pollfd{client->fd(), client->events(), 0});
                owners.push_back(client.get());
            }
            if (polled.empty())
                break;
            ::poll(polled.data(), polled.size(), 1);
            bool moved = false;
            for (size_t i = 0; i < polled.size(); ++i)
                moved |= owners[i]->step(polled[i].revents);
            if (moved)
                last_move = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - last_move > std::chrono::seconds(30)) {
                for (size_t i = 0; i < owners.size(); ++i)
                    ADD_FAILURE() << "client stuck: " << owners[i]->state();
                break;
            }
        }
        for (size_t c = 0; c < clients.size(); ++c)
            EXPECT_EQ(clients[c]->failure(), "") << "client " << c;
        // Every connection ends, and says why, before the runtime goes.
        for (int i = 0; i < 1000 && logs.count("ipc '_test' connection closed: ") < kClients; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(logs.count("ipc '_test' connection closed: "), static_cast<size_t>(kClients));
    }
    ::close(passed[0]);
    ::close(passed[1]);
    // Nothing stayed open: no connection, and none of the descriptors the clients sent.
    EXPECT_EQ(korvel::testing::open_descriptors(), descriptors);
    EXPECT_GT(requests, static_cast<size_t>(kClients * kBursts));
}

}  // namespace
