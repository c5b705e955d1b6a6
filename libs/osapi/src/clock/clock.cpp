/*
 * Answers both clocks from one state under one mutex. While the fake is active, reads return the
 * stored instants; otherwise they go to the real clocks.
 */
#include "osapi/src/clock/clock.h"

#include <mutex>

namespace osapi::clock {

namespace {

struct FakeClock {
    std::mutex mutex;
    bool active = false;
    Instant monotonic;
    std::chrono::system_clock::time_point wall;
};

FakeClock& fake() {
    static FakeClock clock;
    return clock;
}

Instant real_monotonic() {
    return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()));
}

}  // namespace

MonotonicClock::time_point MonotonicClock::now() {
    FakeClock& f = fake();
    std::lock_guard lock(f.mutex);
    return f.active ? f.monotonic : real_monotonic();
}

std::chrono::system_clock::time_point wall_now() {
    FakeClock& f = fake();
    std::lock_guard lock(f.mutex);
    return f.active ? f.wall : std::chrono::system_clock::now();
}

void set_fake_clock_for_tests() {
    // Reads the real clocks even when a fake is already active, so a repeated call jumps back to
    // real time.
    set_fake_clock_for_tests(real_monotonic(), std::chrono::system_clock::now());
}

void set_fake_clock_for_tests(Instant monotonic, std::chrono::system_clock::time_point wall) {
    FakeClock& f = fake();
    std::lock_guard lock(f.mutex);
    f.active = true;
    f.monotonic = monotonic;
    f.wall = wall;
}

void advance_clock_for_tests(std::chrono::nanoseconds step) {
    FakeClock& f = fake();
    std::lock_guard lock(f.mutex);
    f.monotonic += step;
    // The cast drops what the system clock cannot represent: where it counts microseconds, a step
    // of 1500 ns moves the wall clock by 1 µs and the monotonic clock by the full 1500 ns.
    f.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

void set_real_clock_for_tests() {
    FakeClock& f = fake();
    std::lock_guard lock(f.mutex);
    f.active = false;
}

}  // namespace osapi::clock
