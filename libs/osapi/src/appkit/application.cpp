/*
 * Counts terminate requests in an atomic, so concurrent calls are all counted, and returns to the
 * caller.
 */
#include "osapi/src/appkit/application.h"

#include <atomic>

namespace osapi::appkit {

namespace {
std::atomic<uint64_t> terminate_requests{0};
}

void terminate_shared_application() {
    terminate_requests.fetch_add(1);
}

uint64_t terminate_requests_for_tests() {
    return terminate_requests.load();
}

}  // namespace osapi::appkit
