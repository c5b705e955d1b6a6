/*
 * Keeps the answer for the double-click interval behind a mutex, so a test can replace it while
 * another thread reads it.
 */
#include "osapi/src/appkit/event.h"

#include <mutex>

namespace osapi::appkit {

namespace {

std::mutex interval_mutex;
std::optional<double> interval_seconds = 0.5;

}  // namespace

std::optional<double> double_click_interval_seconds() {
    std::lock_guard lock(interval_mutex);
    return interval_seconds;
}

void set_double_click_interval_for_tests(std::optional<double> seconds) {
    std::lock_guard lock(interval_mutex);
    interval_seconds = seconds;
}

}  // namespace osapi::appkit
