#include "src/logging/record_line.h"

#include <fmt/format.h>

#include "qel_common/src/toml/text_escape.h"

#include <cstdlib>

namespace libkorvel::logging {

LocalTime to_local_time(LogTime time) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
    if (micros < 0) {
        micros += 1000000;
        seconds -= std::chrono::seconds(1);
    }
    LocalTime local;
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    localtime_r(&t, &local.fields);
    local.microseconds = static_cast<int>(micros);
    return local;
}

std::string format_record_time(const LocalTime& time) {
    const std::tm& tm = time.fields;
    const long offset = tm.tm_gmtoff;
    const long magnitude = std::labs(offset);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       time.microseconds, offset < 0 ? '-' : '+', magnitude / 3600,
                       magnitude % 3600 / 60);
}

std::string format_record_line(const qel_common::log::Record& record, const LocalTime& time) {
    using qel_common::config::EscapeStyle;
    const std::string_view file = record.file.empty() ? "<unnamed>" : record.file;
    // A value from a peer, a server or a file may hold a line break: escaped, it cannot forge a
    // record of its own.
    std::string escaped;
    std::string_view message = record.message;
    if (qel_common::config::has_control_characters(message)) {
        escaped = qel_common::config::escape_text(message, EscapeStyle::LogLine);
        message = escaped;
    }
    return fmt::format("[{}] {} [{}:{}] {}\n", format_record_time(time),
                       qel_common::log::level_name(record.level), file, record.line, message);
}

}  // namespace libkorvel::logging
