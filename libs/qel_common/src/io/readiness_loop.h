#pragma once
// Connected stream sockets read when their runtime's readiness set reports them: one set per
// runtime (an epoll descriptor, registered with the runtime as one descriptor and waited on with
// its public async_wait) says which sockets hold bytes, the end of the stream, a hang-up or an
// error, and a socket is read only when it says so. A holder may serve a socket in place: its
// step runs where the report is taken, so a request that needs no waiting costs no coroutine
// resumption. Where the system has no epoll, each socket waits through the runtime's own
// per-socket async_wait instead.
//
// The rules the loop and its holders keep (who may read a socket and when, what shows it empty,
// what ends a connection, what happens at close, what an exception does) are written once, at
// the head of readiness_loop.cpp, with the check that guards each.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "qel_common/src/io/bytes.h"
#include "qel_common/src/io/deadline.h"
#include "qel_common/src/result.h"

namespace qel_common::io {

enum class ReadinessKind {
    // One epoll set per runtime (Linux).
    Epoll,
    // Each socket's own wait through the runtime (every system; the only kind without epoll).
    Portable,
};

// Whether this build has the epoll kind.
bool has_epoll_readiness();

// The kind the runtime's sockets use, chosen before its first ReadySocket: epoll where the build
// has it, else the portable kind. False (and nothing changes) for a kind the build lacks.
bool select_readiness(boost::asio::execution_context& context, ReadinessKind kind);

namespace readiness_detail {

struct Registration;
using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
using ServeHandler = boost::asio::any_completion_handler<void(std::exception_ptr)>;

// A handler as the type-erased form keeps it, in the runtime's recycled memory rather than an
// allocation per wait.
template <typename Handler>
auto recycled(Handler handler) {
    return boost::asio::bind_allocator(boost::asio::recycling_allocator<void>(),
                                       std::move(handler));
}

}  // namespace readiness_detail

// A connected stream socket in its runtime's readiness set. It must go before its runtime does,
// as the runtime's own sockets must.
class ReadySocket {
  public:
    using executor_type = boost::asio::any_io_executor;
    using wait_type = boost::asio::socket_base::wait_type;
    static constexpr wait_type wait_read = boost::asio::socket_base::wait_read;
    static constexpr wait_type wait_write = boost::asio::socket_base::wait_write;

    // What a step tells the loop: wait until the set reports the socket again (a read has
    // ended short or found nothing), or end the serving operation.
    enum class Step { NextReport, Done };

    // Takes over a connected stream socket descriptor (close-on-exec): switches it to
    // non-blocking mode and registers it with the runtime of the executor. The descriptor is
    // closed when that fails.
    static Result<ReadySocket> adopt(const executor_type& executor, int fd);

    ReadySocket(ReadySocket&&) noexcept;
    ReadySocket& operator=(ReadySocket&&) noexcept;
    ~ReadySocket();

    // The descriptor; -1 once the socket has failed for a descriptor closed behind it (rule 10
    // of readiness_loop.cpp).
    int native_handle() const;
    executor_type get_executor() const;

    // One read without waiting: at least one byte, 0 at the end of the stream, or the error; no
    // value when a read would find nothing yet: after a read that ended short, until the set
    // reports the socket again. Descriptors that arrive with the bytes are released unopened.
    std::optional<Result<size_t>> try_read_some(std::span<uint8_t> into);
    // One write without waiting: the bytes taken, or no value when the socket takes none now.
    std::optional<Result<size_t>> try_write_some(ByteView from);

    // At least one byte, or 0 at the end of the stream, waiting for the set's report under the
    // deadline ("deadline has elapsed" leaves the socket as it was).
    boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into, Deadline deadline);
    // At least one byte written, waiting for the socket under the deadline.
    boost::asio::awaitable<Result<size_t>> write_some(ByteView from, Deadline deadline);

    // wait_read: completes once a read may find something (at once while it may); wait_write:
    // once the socket takes bytes. Completes with operation aborted when cancelled through the
    // handler's cancellation slot or when the socket is destroyed, and with the kernel's error
    // once the socket has failed (rule 10); never inside this call.
    template <typename Token>
    auto async_wait(wait_type what, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, what](auto handler) {
                start_wait(what, readiness_detail::WaitHandler(
                                     readiness_detail::recycled(std::move(handler))));
            },
            token);
    }

    // Serves the socket in place: `step()` runs now if a read may find something, and then at
    // each report of the socket, where the loop takes it; it reads with try_read_some and tells
    // whether to wait for the next report (only once a read has come back with no value or
    // short) or to end the operation. The operation's outcome is what the step threw, if it did.
    // The step is called with nothing else of the holder running and must be small enough to be
    // kept without memory of its own (a lambda holding a reference or two).
    template <typename StepFunction, typename Token>
    auto async_serve(StepFunction step, Token&& token) {
        return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
            [this](auto handler, StepFunction step) {
                start_serving(std::move(step), readiness_detail::ServeHandler(
                                                   readiness_detail::recycled(std::move(handler))));
            },
            token, std::move(step));
    }

  private:
    explicit ReadySocket(std::shared_ptr<readiness_detail::Registration> registration);
    void start_wait(wait_type what, readiness_detail::WaitHandler handler);
    void start_serving(std::function<Step()> step, readiness_detail::ServeHandler handler);

    std::shared_ptr<readiness_detail::Registration> registration_;
};

}  // namespace qel_common::io
