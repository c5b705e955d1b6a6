#pragma once
// The two process-wide flags that ask the rendezvous side of the product to reconnect. They only
// ever go from false to true; their readers live outside this service.

#include <array>
#include <atomic>

namespace libkorvel::rendezvous_mediator {

std::array<std::atomic<bool>, 2>& rendezvous_restart_flags();

// Sets both flags, then logs "server restart".
void request_rendezvous_restart();

}  // namespace libkorvel::rendezvous_mediator
