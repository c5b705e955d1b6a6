#pragma once
// Foundation: the system log (NSLog) and the main-thread test. The system log takes printf-style
// placeholders; the service writes its lines to standard error, tests capture them instead.

#include <string>
#include <vector>

namespace osapi::foundation {

// One line in the system log.
void system_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True on the process's main thread (the thread that entered main).
bool is_main_thread();

// While capturing, lines are kept in memory, in order, instead of going to standard error.
// Turning capture on or off empties what was kept.
void set_system_log_capture_for_tests(bool capture);
std::vector<std::string> captured_system_log_for_tests();

}  // namespace osapi::foundation
