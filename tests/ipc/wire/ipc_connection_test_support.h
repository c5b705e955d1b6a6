#pragma once
// What the in-process tests of the serving loop share: connections served on a runtime of their
// own thread, with the readiness kind the test chooses, each with its client's end a plain socket
// of the test; and two answering handlers, one at once and one after the runtime's other tasks.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel_common/src/io/readiness_loop.h"
#include "src/ipc/message/data_json.h"
#include "src/ipc/wire/ipc_connection_loop.h"
#include "src/ipc/wire/ipc_replies.h"

namespace korvel::testing {

inline std::vector<qel_common::io::ReadinessKind> readiness_kinds() {
    std::vector<qel_common::io::ReadinessKind> kinds{qel_common::io::ReadinessKind::Portable};
    if (qel_common::io::has_epoll_readiness())
        kinds.insert(kinds.begin(), qel_common::io::ReadinessKind::Epoll);
    return kinds;
}

inline std::string readiness_kind_name(qel_common::io::ReadinessKind kind) {
    return kind == qel_common::io::ReadinessKind::Epoll ? "Epoll" : "Portable";
}

// Descriptors open in this process (the service's side of the tests' connections included).
inline size_t open_descriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Answers a message with itself, as the dispatcher answers most requests: at once.
inline boost::asio::awaitable<void> answer_at_once(libkorvel::ipc::Data message,
                                                   libkorvel::ipc::IpcConnection& connection) {
    libkorvel::ipc::queue_reply(connection, libkorvel::ipc::encode_data_json(message));
    return {};
}

// The same after letting the runtime's other tasks run, as a handler that waits.
inline boost::asio::awaitable<void> answer_after_a_turn(libkorvel::ipc::Data message,
                                                        libkorvel::ipc::IpcConnection& connection) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    libkorvel::ipc::queue_reply(connection, libkorvel::ipc::encode_data_json(message));
}

class ServingRuntime {
  public:
    explicit ServingRuntime(qel_common::io::ReadinessKind kind) {
        context_.emplace(1);
        if (!qel_common::io::select_readiness(*context_, kind))
            throw std::runtime_error("this build lacks the readiness kind");
        work_.emplace(context_->get_executor());
        thread_ = std::thread([this] { context_->run(); });
    }
    ~ServingRuntime() { end(); }
    ServingRuntime(const ServingRuntime&) = delete;
    ServingRuntime& operator=(const ServingRuntime&) = delete;

    // A new connection served with the handler; the client's end, blocking, which the caller
    // closes. Its service side is made on the runtime's thread, as the listener makes it.
    int serve(libkorvel::ipc::IpcMessageHandler handler, const std::string& postfix = "_test") {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        std::promise<void> made;
        boost::asio::post(*context_, [this, fd = fds[0], postfix, &handler, &made] {
            auto connection =
                libkorvel::ipc::IpcConnection::from_descriptor(context_->get_executor(), fd);
            if (connection.ok()) {
                boost::asio::co_spawn(
                    *context_,
                    libkorvel::ipc::serve_ipc_connection(std::move(*connection), postfix, handler),
                    boost::asio::detached);
            }
            made.set_value();
        });
        made.get_future().wait();
        return fds[1];
    }

    // Holds the runtime's thread until the gate opens, so that what clients do meanwhile is all
    // there when it goes on.
    void hold(std::shared_future<void> gate) {
        std::promise<void> holding;
        auto held = holding.get_future();
        boost::asio::post(*context_, [gate, &holding] {
            holding.set_value();
            gate.wait();
        });
        held.wait();
    }

    // Stops the runtime and destroys it, with whatever still waits in it.
    void end() {
        if (!context_)
            return;
        work_.reset();
        context_->stop();
        thread_.join();
        context_.reset();
    }

  private:
    std::optional<boost::asio::io_context> context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace korvel::testing
