#include "zarvo/src/common/hwcodec_check.h"

namespace zarvo::common::hwcodec {

// The probing child is not part of this build yet; no check is started.
void check_hwcodec() {}

}  // namespace zarvo::common::hwcodec
