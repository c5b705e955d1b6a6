#pragma once
// The place in the source of a call, for the log lines that name where a failure happened
// (file, line and column). A default argument of SourceSite::current() takes the caller's place.

#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace qel_common {

#if defined(__cpp_lib_source_location)
using SourceSite = std::source_location;
#else
// clang 14 with this standard library has no std::source_location (the fuzz build); the file and
// line builtins stand in, without a column.
struct SourceSite {
    static SourceSite current(const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE()) {
        return SourceSite{file, line};
    }
    const char* file_name() const { return file_; }
    unsigned line() const { return line_; }
    unsigned column() const { return 0; }
    const char* file_;
    unsigned line_;
};
#endif

}  // namespace qel_common
