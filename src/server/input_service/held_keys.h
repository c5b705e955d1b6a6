#pragma once
// Keys that injected events left held down. The input service releases them when the service is
// closed.

namespace libkorvel::server::input_service {

// Releases every key still recorded as held down; runs at most once per process.
void fix_key_down_timeout_at_exit();

}  // namespace libkorvel::server::input_service
