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
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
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

// The read itself, shared by the operations below.
class Recv : public reactor_op {
  protected:
    Recv(int fd, std::span<uint8_t> into, func_type complete)
        : reactor_op(boost::system::error_code(), &Recv::perform, complete), fd_(fd), into_(into) {}

    // For an operation that reads again once it has completed: the next read's space.
    void restart(std::span<uint8_t> into) {
        into_ = into;
        ec_ = boost::system::error_code();
        bytes_transferred_ = 0;
    }

  private:
    static status perform(reactor_op* base) {
        auto* op = static_cast<Recv*>(base);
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

    int fd_;
    std::span<uint8_t> into_;
};

// From the same recycled memory Asio's own operations use.
template <typename Op, typename... Args>
Op* make_op(Args&&... args) {
    boost::asio::recycling_allocator<Op> allocator;
    Op* memory = allocator.allocate(1);
    try {
        return new (memory) Op(std::forward<Args>(args)...);
    } catch (...) {
        allocator.deallocate(memory, 1);
        throw;
    }
}

template <typename Op>
void destroy_op(Op* op) {
    op->~Op();
    boost::asio::recycling_allocator<Op>().deallocate(op, 1);
}

// What an operation holds for its caller: the handler, and the work that keeps the handler's
// executor from running out while the read waits.
template <typename Handler, typename Executor>
class HandledRecv : public Recv {
  protected:
    HandledRecv(int fd, std::span<uint8_t> into, func_type complete, Handler handler,
                const Executor& executor)
        : Recv(fd, into, complete), handler_(std::move(handler)), work_(handler_, executor) {}

    // The memory is given back before the handler runs, so the handler's next read can take it
    // again. The handler is called as Asio calls its own: at once when it runs on the socket's
    // own runtime.
    template <typename Op, typename... Results>
    static void finish(Op* op, Results... results) {
        Work work(std::move(op->work_));
        auto handler = boost::asio::detail::bind_handler(std::move(op->handler_), results...);
        destroy_op(op);
        work.complete(handler, handler.handler_);
    }

  private:
    using Work = boost::asio::detail::handler_work<Handler, Executor>;

    Handler handler_;
    Work work_;
};

template <typename Handler, typename Executor>
class ReadOp : public HandledRecv<Handler, Executor> {
  public:
    ReadOp(int fd, std::span<uint8_t> into, Handler handler, const Executor& executor)
        : HandledRecv<Handler, Executor>(fd, into, &ReadOp::complete, std::move(handler),
                                         executor) {}

  private:
    // Called by the runtime with no owner when it is destroyed with the read pending: the
    // handler goes without being called, as Asio's own operations go.
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
        auto* op = static_cast<ReadOp*>(base);
        if (!owner) {
            destroy_op(op);
            return;
        }
        ReadOp::finish(op, op->ec_, op->bytes_transferred_);
    }
};

// Reads again and again: `next` takes each read's outcome where the read completes and gives
// the space for the next read, or an empty span to complete the operation. The reads after the
// first cost no allocation and no handler of their own.
template <typename Socket, typename Next, typename Handler>
class ReadWhileOp : public HandledRecv<Handler, typename Socket::executor_type> {
  public:
    ReadWhileOp(Socket& socket, std::span<uint8_t> into, Next next, Handler handler)
        : HandledRecv<Handler, typename Socket::executor_type>(
              Registration<Socket>::of(socket).socket_, into, &ReadWhileOp::complete,
              std::move(handler), socket.get_executor()),
          socket_(socket),
          next_(std::move(next)) {}

    void start() {
        auto& service = Registration<Socket>::service_of(socket_);
        StartRead<std::remove_reference_t<decltype(service)>>::on(
            service, Registration<Socket>::of(socket_), this);
    }

  private:
    // As ReadOp's. What `next` throws ends the operation and is its outcome, so that it comes
    // out where the operation is awaited, not out of the runtime.
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
        auto* op = static_cast<ReadWhileOp*>(base);
        if (!owner) {
            destroy_op(op);
            return;
        }
        std::exception_ptr failure;
        try {
            const std::span<uint8_t> into = op->next_(op->ec_, op->bytes_transferred_);
            if (!into.empty()) {
                op->restart(into);
                op->start();
                return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        ReadWhileOp::finish(op, failure);
    }

    Socket& socket_;
    Next next_;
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
                make_op<Op>(registration.socket_, into, std::move(handler), socket.get_executor());
            StartRead<std::remove_reference_t<decltype(service)>>::on(service, registration, op);
        },
        token);
}

// async_read_drained read after read: `next(error, bytes)` runs where each read completes and
// gives the space for the next read, or an empty span to complete the operation, whose outcome
// is what `next` threw, if it did. For a caller that serves what each read brings without
// suspending, the reads after the first are neither started nor completed through a handler.
template <typename Socket, typename Next, typename Token>
auto async_read_drained_while(Socket& socket, std::span<uint8_t> into, Next next, Token&& token) {
    using namespace drained_read_detail;
    return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
        [&socket, into](auto handler, Next next) {
            using Op = ReadWhileOp<Socket, Next, decltype(handler)>;
            make_op<Op>(socket, into, std::move(next), std::move(handler))->start();
        },
        token, std::move(next));
}

#else

template <typename Socket, typename Token>
auto async_read_drained(Socket& socket, std::span<uint8_t> into, Token&& token) {
    return socket.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                  std::forward<Token>(token));
}

template <typename Socket, typename Next, typename Token>
auto async_read_drained_while(Socket& socket, std::span<uint8_t> into, Next next, Token&& token) {
    return boost::asio::async_compose<Token, void(std::exception_ptr)>(
        [&socket, into, next = std::move(next), started = false](
            auto& self, const boost::system::error_code& ec = {}, size_t n = 0) mutable {
            if (std::exchange(started, true)) {
                try {
                    into = next(ec, n);
                } catch (...) {
                    self.complete(std::current_exception());
                    return;
                }
                if (into.empty()) {
                    self.complete(std::exception_ptr());
                    return;
                }
            }
            socket.async_read_some(boost::asio::buffer(into.data(), into.size()), std::move(self));
        },
        token, socket);
}

#endif

}  // namespace qel_common::io
