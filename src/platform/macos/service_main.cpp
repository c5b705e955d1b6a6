#include "src/platform/macos/service_main.h"

#include <sys/resource.h>

#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/system_user.h"
#include "qel_common/src/log.h"
#include "src/custom_client/custom_client_config.h"
#include "src/ipc/dispatch/ipc_dispatcher.h"
#include "src/platform/macos/logger_setup.h"

namespace libkorvel::platform::macos {

constexpr std::string_view LOG_TARGET = "libkorvel::platform::macos";

namespace {

// Every connection of a client costs the service a descriptor, and the soft limit that a session
// hands down (often 1024) is meant for programs that do not know better: a daemon takes its hard
// limit, as far as it goes. The connections of each user but root and the service's own are
// bounded besides (ipc_server.h).
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

void run_service_process() {
    // First, before any path is formed: a signed custom configuration may rename the application.
    common::load_custom_client_config();
    raise_descriptor_limit();
    // A copy killed during a store left its temporary file behind; nothing else removes it.
    qel_common::config::remove_leftover_temporary_files();
    {
        // Dropping the handle at once stops the clean-up thread; logging goes on.
        auto handle = init_logger("service", false);
    }
    run_ipc_service();
}

void run_ipc_service() {
    QLOG_INFO("Username: {}", qel_common::config::current_user_name());
    auto served = ipc::serve_ipc("_service");
    if (!served.ok())
        QLOG_ERROR("Failed to start ipc_service: {}", served.error().message());
}

}  // namespace libkorvel::platform::macos
