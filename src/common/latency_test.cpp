#include "src/common/latency_test.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace libkorvel::common {

// The rendezvous probes are not part of this build yet; the test measures nothing.
void latency_test_thread() {}

void start_latency_test_thread() {
    try {
        std::thread(latency_test_thread).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace libkorvel::common
