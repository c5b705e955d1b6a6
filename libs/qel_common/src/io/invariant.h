#pragma once
// QEL_INVARIANT(condition, rule): in the test builds (dev and the sanitizer builds), a broken rule
// ends the process at once with the rule's text, where it was broken; the shipped build checks
// nothing. Only for conditions that cost a comparison or two: the benchmarks run the test build.

#if defined(KORVEL_TEST_BUILD)
#include <cstdio>
#include <cstdlib>

#define QEL_INVARIANT(condition, rule)                                                      \
    do {                                                                                    \
        if (!(condition)) [[unlikely]] {                                                    \
            std::fprintf(stderr, "%s:%d: broken rule: %s (%s)\n", __FILE__, __LINE__, rule, \
                         #condition);                                                       \
            std::abort();                                                                   \
        }                                                                                   \
    } while (false)
#else
#define QEL_INVARIANT(condition, rule) \
    do {                               \
    } while (false)
#endif
