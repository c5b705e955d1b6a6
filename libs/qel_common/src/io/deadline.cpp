#include "qel_common/src/io/deadline.h"

#include <algorithm>

namespace qel_common::io {

Error deadline_elapsed() {
    return Error(ErrorKind::TimedOut, "deadline has elapsed");
}

bool is_deadline_elapsed(const Error& error) {
    return error.kind() == ErrorKind::TimedOut && error.message() == "deadline has elapsed";
}

Clock::time_point deadline_after(uint64_t milliseconds) {
    constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
    return Clock::now() + std::chrono::milliseconds(std::min(milliseconds, kCentury));
}

}  // namespace qel_common::io
