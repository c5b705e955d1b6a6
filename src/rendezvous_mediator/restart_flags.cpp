/*
 * Raises both restart flags with separate atomic stores, so a thread reading at that moment can
 * see the first already set and the second still clear.
 */
#include "src/rendezvous_mediator/restart_flags.h"

#include "qel_common/src/log.h"

namespace libkorvel::rendezvous_mediator {

constexpr std::string_view LOG_TARGET = "libkorvel::rendezvous_mediator";

std::array<std::atomic<bool>, 2>& rendezvous_restart_flags() {
    static std::array<std::atomic<bool>, 2> flags{false, false};
    return flags;
}

void request_rendezvous_restart() {
    for (auto& flag : rendezvous_restart_flags())
        flag.store(true);
    QLOG_INFO("server restart");
}

}  // namespace libkorvel::rendezvous_mediator
