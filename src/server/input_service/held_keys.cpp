#include "src/server/input_service/held_keys.h"

namespace libkorvel::server::input_service {

// Nothing records held keys yet, so there is nothing to release.
void fix_key_down_timeout_at_exit() {}

}  // namespace libkorvel::server::input_service
