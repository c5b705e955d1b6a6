#pragma once
// A property the harness holds the code to: when it fails the run stops, so the fuzzer keeps the
// input as a finding.

#include <cstdlib>

namespace korvel::fuzz {

inline void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace korvel::fuzz
