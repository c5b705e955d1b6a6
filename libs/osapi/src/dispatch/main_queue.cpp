/*
 * Holds work for the main thread in one process-wide map sorted by due time. Immediate, delayed
 * and waiting submissions all go through a single insertion step, which calls the waker once the
 * lock is released. Draining removes one due item at a time and runs it unlocked, so a running
 * item may itself queue more work.
 */
#include "osapi/src/dispatch/main_queue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "osapi/src/foundation/foundation.h"

namespace osapi::dispatch {

namespace {

struct MainQueue {
    std::mutex mutex;
    // Keyed by due time, then by a running number, so equal due times keep queueing order.
    std::map<std::pair<clock::Instant, std::uint64_t>, WorkItem> items;
    std::uint64_t next_number = 0;
    std::function<void()> waker;
};

MainQueue& main_queue() {
    static MainQueue queue;
    return queue;
}

void enqueue(clock::Instant due, WorkItem item) {
    MainQueue& queue = main_queue();
    // Copied under the lock but called after it: the mutex is not recursive, so a waker that asks
    // for the next due time would otherwise deadlock.
    std::function<void()> waker;
    {
        std::lock_guard lock(queue.mutex);
        queue.items.emplace(std::make_pair(due, queue.next_number++), std::move(item));
        waker = queue.waker;
    }
    if (waker)
        waker();
}

// Takes out the earliest item when it is due.
std::optional<WorkItem> take_due_item() {
    MainQueue& queue = main_queue();
    // Read afresh for each item, so one that falls due while an earlier item runs still goes in
    // the same drain.
    const clock::Instant now = clock::MonotonicClock::now();
    std::lock_guard lock(queue.mutex);
    if (queue.items.empty() || queue.items.begin()->first.first > now)
        return std::nullopt;
    WorkItem item = std::move(queue.items.begin()->second);
    queue.items.erase(queue.items.begin());
    return item;
}

}  // namespace

void async_main(WorkItem item) {
    enqueue(clock::MonotonicClock::now(), std::move(item));
}

// Without the clamp, a delay of -5 ms would give a key 5 ms in the past and overtake items already
// queued as due now.
void after_main(std::chrono::nanoseconds delay, WorkItem item) {
    if (delay < std::chrono::nanoseconds::zero())
        delay = std::chrono::nanoseconds::zero();
    enqueue(clock::MonotonicClock::now() + delay, std::move(item));
}

void sync_main(WorkItem item) {
    if (foundation::is_main_thread()) {
        std::fprintf(stderr, "dispatch_sync called on the main queue from the main thread\n");
        std::abort();
    }
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    // Capturing locals by reference works because this frame stays until `done` is set. Notifying
    // with the mutex held keeps the waiter from returning and destroying the condition variable
    // during the call.
    async_main([&] {
        item();
        std::lock_guard lock(mutex);
        done = true;
        done_signal.notify_one();
    });
    std::unique_lock lock(mutex);
    done_signal.wait(lock, [&] { return done; });
}

std::size_t drain_main_queue() {
    if (!foundation::is_main_thread())
        return 0;
    std::size_t ran = 0;
    while (auto item = take_due_item()) {
        (*item)();
        ++ran;
    }
    return ran;
}

std::optional<clock::Instant> next_main_queue_due_time() {
    MainQueue& queue = main_queue();
    std::lock_guard lock(queue.mutex);
    if (queue.items.empty())
        return std::nullopt;
    return queue.items.begin()->first.first;
}

void set_main_queue_waker(std::function<void()> waker) {
    MainQueue& queue = main_queue();
    std::lock_guard lock(queue.mutex);
    queue.waker = std::move(waker);
}

std::size_t main_queue_size_for_tests() {
    MainQueue& queue = main_queue();
    std::lock_guard lock(queue.mutex);
    return queue.items.size();
}

void clear_main_queue_for_tests() {
    MainQueue& queue = main_queue();
    // Declared outside the locked block so the items' captures are destroyed after unlocking, when
    // their destructors may use the queue.
    std::map<std::pair<clock::Instant, std::uint64_t>, WorkItem> dropped;
    {
        std::lock_guard lock(queue.mutex);
        dropped.swap(queue.items);
    }
}

}  // namespace osapi::dispatch
