#include "src/ipc/wire/ipc_connection_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "qel_common/src/log.h"
#include "src/ipc/wire/ipc_messages.h"
#include "src/ipc/wire/ipc_replies.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

namespace {

// Messages a connection serves from its read buffer before it lets the other tasks of the
// runtime run. A socket read lets them run anyway, so this bounds only what a client that
// pipelines without pause gets in one go; small enough that a second client is answered within
// a few turns, large enough that the turn itself stays a small part of the work.
constexpr unsigned kMessagesPerTurn = 16;

// What serving the frames at hand leaves the connection to wait for.
enum class Wait { Read, Flush, Turn, Handler, Close };

// Serves a connection's frames without suspending, until a step must wait. The loop calls it,
// and so does each read where it completes, which then reads again at once when all the read
// brought is answered: a request that needs no waiting costs no coroutine resumption.
class RequestServer {
  public:
    RequestServer(IpcConnection& connection, const IpcMessageHandler& handler)
        : connection_(connection), handler_(handler) {}

    // A frame for the next serve to take before the read buffer's: a failed read's outcome, or
    // the frame that a wait interrupted.
    void hold(std::optional<qel_common::FrameResult> frame) { held_ = std::move(frame); }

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
                if (!frame) {
                    // The read lets the other tasks run.
                    served_ = 0;
                    return Wait::Read;
                }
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

    Wait close(const std::exception& e) {
        failure_ = e.what();
        return Wait::Close;
    }

    boost::asio::awaitable<void> rest() { return std::exchange(rest_, {}); }
    const std::string& failure() const { return failure_; }

  private:
    IpcConnection& connection_;
    const IpcMessageHandler& handler_;
    std::optional<qel_common::FrameResult> held_;
    boost::asio::awaitable<void> rest_;
    std::string failure_;
    unsigned served_ = 0;
};

}  // namespace

// Every step of serving a request that needs no waiting is a plain call: the loop suspends only
// to read, to yield its turn, to wait for a full socket, or for a handler that waits, and while
// it reads, what each read brings is served where the read completes.
boost::asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix,
                                                  IpcMessageHandler handler) {
    RequestServer server(connection, handler);
    Wait wait = server.serve();
    while (wait != Wait::Close) {
        try {
            switch (wait) {
                case Wait::Read:
                    if (connection.receives_in_place()) {
                        // Served where each read completes, while the reads need nothing else;
                        // reads that end because the peer has ended leave wait at Read.
                        co_await connection.receive_in_place(
                            [&](std::optional<qel_common::FrameResult> failure) {
                                server.hold(std::move(failure));
                                wait = server.serve();
                                return wait == Wait::Read;
                            });
                        continue;
                    }
                    server.hold(co_await connection.receive());
                    break;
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
    // write buffer: they still leave.
    if (connection.unsent_bytes() > 0)
        co_await flush_replies(connection);
    QLOG_TRACE("ipc '{}' connection closed: {}", postfix, server.failure());
}

}  // namespace libkorvel::ipc
