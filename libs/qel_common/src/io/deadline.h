#pragma once
// Time limits of the network operations: unsigned milliseconds, turned into points on the
// monotonic clock, and the one error a passed limit reports.

#include <chrono>
#include <cstdint>
#include <optional>

#include "qel_common/src/result.h"

namespace qel_common::io {

using Clock = std::chrono::steady_clock;
// No value: wait as long as it takes.
using Deadline = std::optional<Clock::time_point>;

// "deadline has elapsed", kind timed out.
Error deadline_elapsed();
bool is_deadline_elapsed(const Error& error);

// A point the given number of milliseconds ahead. A limit beyond a century is as good as none and
// must not overflow the clock.
Clock::time_point deadline_after(uint64_t milliseconds);

// 0 means no limit (the convention of send time limits).
inline Deadline optional_deadline(uint64_t milliseconds) {
    if (milliseconds == 0)
        return std::nullopt;
    return deadline_after(milliseconds);
}

}  // namespace qel_common::io
