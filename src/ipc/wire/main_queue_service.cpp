#include "src/ipc/wire/main_queue_service.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>

#include "osapi/src/clock/clock.h"
#include "osapi/src/dispatch/main_queue.h"
#include "osapi/src/foundation/foundation.h"

namespace libkorvel::ipc {

namespace asio = boost::asio;

// The waker may be called on any thread, also while the service is going away: it reaches the
// runtime only through this, which the destructor empties first.
struct MainQueueService::Wakeup {
    std::mutex mutex;
    MainQueueService* service = nullptr;
};

MainQueueService::MainQueueService(asio::io_context& runtime)
    : runtime_(runtime), timer_(runtime), wakeup_(std::make_shared<Wakeup>()) {
    if (!::osapi::foundation::is_main_thread())
        return;
    wakeup_->service = this;
    ::osapi::dispatch::set_main_queue_waker([wakeup = wakeup_] {
        std::lock_guard lock(wakeup->mutex);
        if (wakeup->service != nullptr)
            asio::post(wakeup->service->runtime_, [wakeup] { run(*wakeup); });
    });
    // Work queued before the runtime started.
    asio::post(runtime_, [wakeup = wakeup_] { run(*wakeup); });
}

// On the runtime, which is the main thread, where the destructor runs too: no race on `service`.
void MainQueueService::run(Wakeup& wakeup) {
    if (wakeup.service != nullptr)
        wakeup.service->service();
}

MainQueueService::~MainQueueService() {
    {
        std::lock_guard lock(wakeup_->mutex);
        if (wakeup_->service == nullptr)
            return;
        wakeup_->service = nullptr;
    }
    ::osapi::dispatch::set_main_queue_waker({});
}

void MainQueueService::service() {
    ::osapi::dispatch::drain_main_queue();
    const auto due = ::osapi::dispatch::next_main_queue_due_time();
    if (!due)
        return;
    const auto delay =
        std::max(*due - ::osapi::clock::MonotonicClock::now(), std::chrono::nanoseconds::zero());
    timer_.expires_after(delay);
    timer_.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            service();
    });
}

}  // namespace libkorvel::ipc
