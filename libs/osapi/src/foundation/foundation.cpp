/*
 * Turns a printf-style message into a string, then either keeps it in memory or prints it to
 * standard error. Formatting happens before the mutex is taken, so threads wait for each other
 * only while storing or printing. The capture switch and the kept lines share that mutex, so
 * changing the switch cannot split a line between the two destinations.
 */
#include "osapi/src/foundation/foundation.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace osapi::foundation {

namespace {

struct SystemLog {
    std::mutex mutex;
    bool capture = false;
    std::vector<std::string> lines;
};

SystemLog& system_log_state() {
    static SystemLog log;
    return log;
}

std::string format_line(const char* format, va_list arguments) {
    va_list copy;
    // The first pass uses up the list it is given, so it works on a copy and leaves the original
    // for a second pass.
    va_copy(copy, arguments);
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return {};
    // The length excludes the terminating null: 255 characters fit the small buffer, while 256
    // take the second pass with 257 bytes, trimmed back to 256.
    if (static_cast<size_t>(length) < sizeof small)
        return std::string(small, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

void system_log(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string line = format_line(format, arguments);
    va_end(arguments);

    SystemLog& log = system_log_state();
    std::lock_guard lock(log.mutex);
    if (log.capture) {
        log.lines.push_back(std::move(line));
        return;
    }
    // The form the system log shows on standard error: time, process and thread, then the line.
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s service[%d:%d] %s\n", stamp, static_cast<int>(::getpid()),
                 static_cast<int>(::gettid()), line.c_str());
}

bool is_main_thread() {
    // On Linux the first thread's id equals the process id.
    return ::gettid() == ::getpid();
}

void set_system_log_capture_for_tests(bool capture) {
    SystemLog& log = system_log_state();
    std::lock_guard lock(log.mutex);
    log.capture = capture;
    log.lines.clear();
}

std::vector<std::string> captured_system_log_for_tests() {
    SystemLog& log = system_log_state();
    std::lock_guard lock(log.mutex);
    return log.lines;
}

}  // namespace osapi::foundation
