#include "src/ipc/wire/ipc_connection_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "qel_common/src/io/invariant.h"
#include "qel_common/src/log.h"
#include "src/ipc/wire/ipc_messages.h"
#include "src/ipc/wire/ipc_replies.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

namespace {

// What a connection serves in one turn before it lets the other tasks of the runtime run: this
// many messages, or this many reads of a socket that stays full (a large frame arriving, or a
// client that writes faster than its requests are answered). Small enough that a second client
// is answered within a few turns, large enough that the turn itself stays a small part of the
// work.
constexpr unsigned kMessagesPerTurn = 16;
constexpr unsigned kReadsPerTurn = 16;

// What serving the frames at hand leaves the connection to wait for.
enum class Wait { Read, Flush, Turn, Handler, Close };

// Serves a connection's frames without suspending, until a step must wait. The loop calls it, and
// so does the readiness loop at each report of the socket (step()), which reads and answers there:
// a request that needs no waiting costs no coroutine resumption.
class RequestServer {
  public:
    RequestServer(IpcConnection& connection, const IpcMessageHandler& handler)
        : connection_(connection), handler_(handler) {}

    Wait serve() noexcept {
        try {
            for (;;) {
                auto frame = std::exchange(held_, std::nullopt);
                if (!frame)
                    frame = connection_.buffered_frame();
                // Replies leave once the connection is about to wait for its peer, so a client
                // waiting for one reply gets it at once, and otherwise in writes of 8192 bytes
                // or more: the replies to a burst of pipelined requests go in a few large
                // writes.
                const bool flush =
                    !frame || connection_.unsent_bytes() >= IpcConnection::kBufferSize;
                if (flush && !try_flush_replies(connection_)) {
                    held_ = std::move(frame);
                    return Wait::Flush;
                }
                if (!frame)
                    return Wait::Read;
                if (served_ == kMessagesPerTurn) {
                    held_ = std::move(frame);
                    served_ = 0;
                    return Wait::Turn;
                }
                ++served_;
                auto message = message_from_frame(std::move(*frame));
                if (!message.ok()) {
                    failure_ = message.error().message();
                    return Wait::Close;
                }
                if (*message) {
                    rest_ = handler_(std::move(**message), connection_);
                    if (rest_.valid())
                        return Wait::Handler;
                }
            }
        } catch (const std::exception& e) {
            // Running out of memory for one client's frame ends that client's connection only.
            return close(e);
        }
    }

    // One turn where the readiness loop takes the socket's report: what each read brings is
    // answered at once; the turn ends when a read ends short or finds nothing (wait for the next
    // report), when serving must wait, or when the turn's share is used up.
    qel_common::io::ReadySocket::Step step() {
        for (unsigned reads = 0;; ++reads) {
            if (reads == kReadsPerTurn) {
                served_ = 0;
                wait_ = Wait::Turn;
                return qel_common::io::ReadySocket::Step::Done;
            }
            auto read = connection_.receive_at_hand();
            if (!read) {
                // Waiting for the next report gives way: it starts a turn.
                served_ = 0;
                return qel_common::io::ReadySocket::Step::NextReport;
            }
            held_ = std::move(*read);
            wait_ = serve();
            if (wait_ != Wait::Read)
                return qel_common::io::ReadySocket::Step::Done;
        }
    }

    Wait close(const std::exception& e) {
        failure_ = e.what();
        return Wait::Close;
    }

    // What the last step left the connection to wait for.
    Wait waits_for() const { return wait_; }
    boost::asio::awaitable<void> rest() { return std::exchange(rest_, {}); }
    const std::string& failure() const { return failure_; }

  private:
    IpcConnection& connection_;
    const IpcMessageHandler& handler_;
    std::optional<qel_common::FrameResult> held_;
    boost::asio::awaitable<void> rest_;
    std::string failure_;
    // Messages served since the connection last gave way: by yielding its turn, or by waiting
    // for its socket's next report. A handler that waits may not suspend at all, so it does not
    // count as giving way.
    unsigned served_ = 0;
    Wait wait_ = Wait::Read;
};

}  // namespace

// Every step of serving a request that needs no waiting is a plain call: the loop suspends only
// while the socket is served in place, to yield its turn, to wait for a full socket, or for a
// handler that waits.
boost::asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix,
                                                  IpcMessageHandler handler) {
    RequestServer server(connection, handler);
    auto step = [&server] { return server.step(); };
    Wait wait = server.serve();
    while (wait != Wait::Close) {
        try {
            switch (wait) {
                case Wait::Read:
                    co_await connection.serve_in_place(step);
                    wait = server.waits_for();
                    continue;
                case Wait::Flush:
                    co_await flush_replies(connection);
                    break;
                case Wait::Turn:
                    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                               boost::asio::use_awaitable);
                    break;
                case Wait::Handler:
                    co_await server.rest();
                    break;
                case Wait::Close:
                    break;
            }
            wait = server.serve();
        } catch (const std::exception& e) {
            wait = server.close(e);
        }
    }
    // What ends the connection may come while replies to the requests before it wait in the
    // write buffer: they still leave (rule 6 of readiness_loop.cpp).
    if (connection.unsent_bytes() > 0)
        co_await flush_replies(connection);
    QEL_INVARIANT(connection.unsent_bytes() == 0 || connection.send_failure_reported(),
                  "a connection's replies leave, or their failure is reported, before it closes");
    QLOG_TRACE("ipc '{}' connection closed: {}", postfix, server.failure());
}

}  // namespace libkorvel::ipc
