#pragma once
// A socket read that tells the runtime's reactor when it left the socket empty.
//
// Asio's own read tries the socket at once when it starts and, on its edge-triggered epoll, marks
// the socket drained only after a read of zero bytes. A request-reply peer therefore costs one
// extra read per request: after the reply, the next read finds nothing (EAGAIN) and only then
// waits. Asio's readiness wait is no way out: it re-arms the registration (epoll_ctl) on every
// call, one system call for another.
//
// This read reports a short read as "done and exhausted", as Asio's own writes report a short
// write. The reactor then starts the next read without trying the socket: it queues it on the
// registration the socket keeps for its whole life, and epoll reports the next bytes as a new
// edge, however soon they come. What a short read does not show is whether the end of the stream
// came with the bytes: that end raises no edge of its own. Only a socket in the hang-up watch is
// read this way (see hangup_watch.h): the watch cancels the read once the peer has ended, and
// the caller then reads the end directly.
//
// Where the runtime has no edge-triggered epoll reactor, Asio's own read stands in.

#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#define QEL_DRAINED_READ_ON_REACTOR 1
#endif

namespace qel_common::io {

#if defined(QEL_DRAINED_READ_ON_REACTOR)

namespace drained_read_detail {

using boost::asio::detail::reactor;
using boost::asio::detail::reactor_op;

// The socket's registration with the reactor and the socket service that starts operations on
// it, which Asio keeps in protected members. Through the service, a read is started without
// looking the reactor up in the runtime's registry of services.
template <typename Socket>
struct Registration : Socket {
    static auto& of(Socket& socket) {
        return (socket.*(&Registration::impl_)).get_implementation();
    }
    static auto& service_of(Socket& socket) {
        return (socket.*(&Registration::impl_)).get_service();
    }
};

template <typename Service>
struct StartRead : Service {
    template <typename Implementation>
    static void on(Service& service, Implementation& registration, reactor_op* op) {
        // Sets the socket non-blocking when it is not, and reports a failure to do so through
        // the operation's completion.
        (service.*(&StartRead::start_op))(registration, reactor::read_op, op,
                                          /*is_continuation=*/false,
                                          /*is_non_blocking=*/true, /*noop=*/false);
    }
};

template <typename Handler, typename Executor>
class ReadOp : public reactor_op {
  public:
    using Allocator = boost::asio::recycling_allocator<ReadOp>;

    ReadOp(int fd, std::span<uint8_t> into, Handler handler, const Executor& executor)
        : reactor_op(boost::system::error_code(), &ReadOp::perform, &ReadOp::complete),
          fd_(fd),
          into_(into),
          handler_(std::move(handler)),
          work_(handler_, executor) {}

    // From the same recycled memory Asio's own operations use: one read per request.
    static ReadOp* make(int fd, std::span<uint8_t> into, Handler handler,
                        const Executor& executor) {
        Allocator allocator;
        ReadOp* memory = allocator.allocate(1);
        try {
            return new (memory) ReadOp(fd, into, std::move(handler), executor);
        } catch (...) {
            allocator.deallocate(memory, 1);
            throw;
        }
    }

  private:
    static void destroy(ReadOp* op) {
        op->~ReadOp();
        Allocator().deallocate(op, 1);
    }

    static status perform(reactor_op* base) {
        auto* op = static_cast<ReadOp*>(base);
        for (;;) {
            const ssize_t n = ::recv(op->fd_, op->into_.data(), op->into_.size(), 0);
            if (n > 0) {
                op->bytes_transferred_ = static_cast<size_t>(n);
                return op->bytes_transferred_ < op->into_.size() ? done_and_exhausted : done;
            }
            if (n == 0) {
                op->ec_ = boost::asio::error::eof;
                return done_and_exhausted;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return not_done;
            op->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
            return done;
        }
    }

    // Called by the runtime with no owner when it is destroyed with the read pending: the
    // handler goes without being called, as Asio's own operations go. The memory is given back
    // before the handler runs, so the handler's next read can take it again. The handler is
    // called as Asio calls its own: at once when it runs on the socket's own runtime.
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
        auto* op = static_cast<ReadOp*>(base);
        if (!owner) {
            destroy(op);
            return;
        }
        Work work(std::move(op->work_));
        boost::asio::detail::binder2<Handler, boost::system::error_code, size_t> handler(
            0, std::move(op->handler_), op->ec_, op->bytes_transferred_);
        destroy(op);
        work.complete(handler, handler.handler_);
    }

    using Work = boost::asio::detail::handler_work<Handler, Executor>;

    int fd_;
    std::span<uint8_t> into_;
    Handler handler_;
    Work work_;
};

}  // namespace drained_read_detail

// Reads at least one byte into `into` (not empty), waiting without limit; completes with eof at
// the end of the stream, and with operation aborted when the socket's operations are cancelled.
// The socket must be in non-blocking mode and read by no other operation at the same time.
template <typename Socket, typename Token>
auto async_read_drained(Socket& socket, std::span<uint8_t> into, Token&& token) {
    using namespace drained_read_detail;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [&socket, into](auto handler) {
            auto& registration = Registration<Socket>::of(socket);
            auto& service = Registration<Socket>::service_of(socket);
            using Op = ReadOp<decltype(handler), typename Socket::executor_type>;
            Op* op =
                Op::make(registration.socket_, into, std::move(handler), socket.get_executor());
            StartRead<std::remove_reference_t<decltype(service)>>::on(service, registration, op);
        },
        token);
}

#else

template <typename Socket, typename Token>
auto async_read_drained(Socket& socket, std::span<uint8_t> into, Token&& token) {
    return socket.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                  std::forward<Token>(token));
}

#endif

}  // namespace qel_common::io
