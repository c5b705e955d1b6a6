#pragma once
// The clocks of the platform: the monotonic clock (mach absolute time on macOS) for time limits
// and timed work, and the wall clock, from which CoreFoundation's absolute time is made. Tests may
// stop both and move them forward together, so that work timed on one and checked on the other
// agrees.

#include <chrono>
#include <cstdint>

namespace osapi::clock {

// A steady clock whose time tests can set.
struct MonotonicClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

using Instant = MonotonicClock::time_point;

// The wall clock: real time, or under the fake clock the time it was stopped at plus every
// advance since.
std::chrono::system_clock::time_point wall_now();

// Stops both clocks where they are now (or at the given instants) until the real clocks are
// restored; from then on they move only by `advance_clock_for_tests`.
void set_fake_clock_for_tests();
void set_fake_clock_for_tests(Instant monotonic, std::chrono::system_clock::time_point wall);
void advance_clock_for_tests(std::chrono::nanoseconds step);
void set_real_clock_for_tests();

}  // namespace osapi::clock
