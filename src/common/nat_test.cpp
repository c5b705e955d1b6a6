#include "src/common/nat_test.h"

namespace libkorvel::common {

// The network probes are not part of this build yet; a flip of the state starts nothing.
void retest_nat_if_direct_changed(bool) {}

}  // namespace libkorvel::common
