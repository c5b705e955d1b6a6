#pragma once
// Blocking work (a name lookup, the build of a TLS configuration) run on a thread of its own
// while the calling task waits without holding its runtime, so that other tasks go on and no
// work waits behind another's.
//
// The task sleeps on a timer of its own executor; the thread stores the answer and has the timer
// cancelled there. Once the task has stopped waiting (a time limit around it won, or it is
// destroyed with its runtime), the work is abandoned: the thread drops its answer without
// touching the executor, so work that outlasts its task, or its runtime, is harmless.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "qel_common/src/result.h"

namespace qel_common {

namespace detail {

template <typename T>
struct PendingWork {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<T> answer;
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer* wakeup = nullptr;  // the task's, valid until abandoned
};

template <typename T>
void finish_work(const std::shared_ptr<PendingWork<T>>& pending, T answer) {
    std::lock_guard lock(pending->mutex);
    if (pending->abandoned)
        return;
    pending->answer = std::move(answer);
    // Posted while the task still waits, so the runtime is alive; the handler runs on it.
    boost::asio::post(pending->executor, [pending] {
        std::lock_guard lock(pending->mutex);
        if (!pending->abandoned)
            pending->wakeup->cancel();
    });
}

}  // namespace detail

// `T` is a Result: a thread that cannot be started gives its system error, a wait cancelled
// before the answer came gives "Operation canceled".
template <typename T>
boost::asio::awaitable<T> run_on_own_thread(std::function<T()> work) {
    namespace asio = boost::asio;
    asio::steady_timer wakeup(co_await asio::this_coro::executor,
                              asio::steady_timer::time_point::max());
    auto pending = std::make_shared<detail::PendingWork<T>>();
    pending->executor = wakeup.get_executor();
    pending->wakeup = &wakeup;
    try {
        std::thread([pending, work = std::move(work)] {
            detail::finish_work(pending, work());
        }).detach();
    } catch (const std::system_error& error) {
        co_return T(Error::from_errno(error.code().value()));
    }
    struct Abandon {
        std::shared_ptr<detail::PendingWork<T>> pending;
        ~Abandon() {
            std::lock_guard lock(pending->mutex);
            pending->abandoned = true;
            pending->wakeup = nullptr;
            pending->executor = {};
        }
    } abandon_on_exit{pending};

    boost::system::error_code ignored;
    co_await wakeup.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(pending->mutex);
    if (!pending->answer)  // the task was cancelled first
        co_return T(Error(ErrorKind::Other,
                          asio::error::make_error_code(asio::error::operation_aborted).message()));
    co_return std::move(*pending->answer);
}

}  // namespace qel_common
