/*
 * Holds the process-wide logger and maximum level, and passes on the records that the logging
 * macros build. The level has its own atomic, so a disabled level is rejected before the logger is
 * consulted. A record that passes goes to whichever logger is installed at that moment.
 */
#include "qel_common/src/log.h"

#include <mutex>

namespace qel_common::log {

namespace {

std::atomic<std::shared_ptr<Logger>>& installed() {
    static std::atomic<std::shared_ptr<Logger>> logger;
    return logger;
}

}  // namespace

namespace detail {

std::atomic<Level> max_level_value{Level::Off};

bool enabled(Level level, std::string_view target) {
    // The local shared pointer keeps the logger alive for this call even if replace_logger swaps
    // it out meanwhile.
    auto logger = installed().load(std::memory_order_acquire);
    return logger && logger->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view file, uint32_t line,
              std::string_view message) {
    // Loaded afresh, since the logger may have gone after the enabled check; the record is then
    // dropped.
    if (auto logger = installed().load(std::memory_order_acquire)) {
        logger->log(Record{level, target, file, line, message});
    }
}

}  // namespace detail

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

void set_max_level(Level level) {
    detail::max_level_value.store(level, std::memory_order_relaxed);
}

bool set_logger(std::shared_ptr<Logger> logger) {
    // Null, so the exchange succeeds only while no logger is installed.
    std::shared_ptr<Logger> expected;
    return installed().compare_exchange_strong(expected, std::move(logger));
}

std::shared_ptr<Logger> replace_logger(std::shared_ptr<Logger> logger) {
    return installed().exchange(std::move(logger));
}

}  // namespace qel_common::log
