#pragma once
// The logging facade that every module calls. A record has a level, a target (the module path of
// the call site, which the filter matches on), a source location and a message. The message is
// formatted only when the level passes the process-wide maximum and the installed logger wants the
// record; before a logger is installed nothing is formatted or written.
//
// Each source file names its target once, inside its namespace:
//     constexpr std::string_view LOG_TARGET = "qel_common::config";
// and logs with QLOG_INFO("Username: {}", name) and its siblings.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel_common::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view file;  // empty when the record carries no source location
    uint32_t line;          // 0 when the record carries none
    std::string_view message;
};

class Logger {
  public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() {}
};

namespace detail {
extern std::atomic<Level> max_level_value;
bool enabled(Level level, std::string_view target);
void dispatch(Level level, std::string_view target, std::string_view file, uint32_t line,
              std::string_view message);
}  // namespace detail

inline Level max_level() {
    return detail::max_level_value.load(std::memory_order_relaxed);
}
void set_max_level(Level level);

// Installs the process-wide logger once; false (and nothing changes) when one is installed.
bool set_logger(std::shared_ptr<Logger> logger);

// For tests only: replaces the installed logger (null removes it) and returns the previous one.
std::shared_ptr<Logger> replace_logger(std::shared_ptr<Logger> logger);

}  // namespace qel_common::log

#define QLOG_AT(lvl, target, ...)                                                    \
    do {                                                                             \
        if ((lvl) <= ::qel_common::log::max_level() &&                               \
            ::qel_common::log::detail::enabled((lvl), (target))) {                   \
            ::qel_common::log::detail::dispatch((lvl), (target), __FILE__, __LINE__, \
                                                ::fmt::format(__VA_ARGS__));         \
        }                                                                            \
    } while (0)

#define QLOG_ERROR(...) QLOG_AT(::qel_common::log::Level::Error, LOG_TARGET, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT(::qel_common::log::Level::Warn, LOG_TARGET, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::qel_common::log::Level::Info, LOG_TARGET, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT(::qel_common::log::Level::Debug, LOG_TARGET, __VA_ARGS__)
#define QLOG_TRACE(...) QLOG_AT(::qel_common::log::Level::Trace, LOG_TARGET, __VA_ARGS__)
