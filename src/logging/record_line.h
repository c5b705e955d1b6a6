#pragma once
// One log record as a line of the log file:
//     [2024-05-06 07:08:09.123456 +02:00] INFO [src/platform/macos/service.cpp:42] Username: ann
// The time is local time with microseconds and the offset from UTC; no field is padded to a
// width; a record without a source location shows "<unnamed>" and line 0.

#include <chrono>
#include <ctime>
#include <string>

#include "qel_common/src/log.h"

namespace libkorvel::logging {

using LogTime = std::chrono::system_clock::time_point;

struct LocalTime {
    std::tm fields{};  // tm_gmtoff holds the offset from UTC in seconds
    int microseconds = 0;
};

LocalTime to_local_time(LogTime time);

// "%Y-%m-%d %H:%M:%S%.6f %:z"
std::string format_record_time(const LocalTime& time);

// The line with its line end.
std::string format_record_line(const qel_common::log::Record& record, const LocalTime& time);

}  // namespace libkorvel::logging
