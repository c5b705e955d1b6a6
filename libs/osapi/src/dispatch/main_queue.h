#pragma once
// Grand Central Dispatch's main queue: work items that run one at a time on the main thread, in
// the order they became due. An asynchronous item is due at once; a timed item when the monotonic
// clock (osapi/src/clock) reaches its time. Items run only when the main thread services the
// queue: the host's loop does so between its own turns (it is told through the waker when an item
// arrives), and tests call `drain_main_queue` themselves.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "osapi/src/clock/clock.h"

namespace osapi::dispatch {

using WorkItem = std::function<void()>;

// Queues the item to run on the main thread; returns at once. Safe from any thread, the main
// thread and running items included.
void async_main(WorkItem item);

// Queues the item to run once `delay` has passed on the monotonic clock; a negative delay is due
// at once.
void after_main(std::chrono::nanoseconds delay, WorkItem item);

// Runs the item on the main thread and waits for it. Called on the main thread itself it would
// wait for ever (as it does on the platform); the stand-in stops the process with a message
// instead.
void sync_main(WorkItem item);

// Runs, on the main thread, every item that is due, oldest due time first and in queueing order
// among equals, including items that running ones queue and that are due; returns how many ran.
// Items not yet due stay queued. Called on another thread it runs nothing and returns 0.
std::size_t drain_main_queue();

// The due time of the earliest queued item, none when the queue is empty.
std::optional<clock::Instant> next_main_queue_due_time();

// The host's wake-up call, run (on the queueing thread, without any lock of the queue held) each
// time an item is queued. One host at a time; an empty function removes it.
void set_main_queue_waker(std::function<void()> waker);

// Items waiting in the queue, due or not.
std::size_t main_queue_size_for_tests();
// Drops every queued item without running it.
void clear_main_queue_for_tests();

}  // namespace osapi::dispatch
