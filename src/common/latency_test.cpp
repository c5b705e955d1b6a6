#include "src/common/latency_test.h"

namespace libkorvel::common {

// The rendezvous probes are not part of this build yet; the test measures nothing.
void latency_test_thread() {}

}  // namespace libkorvel::common
