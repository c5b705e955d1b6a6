#include "src/platform/macos/service_main.h"

#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/system_user.h"
#include "qel_common/src/log.h"
#include "src/custom_client/custom_client_config.h"
#include "src/ipc/dispatch/ipc_dispatcher.h"
#include "src/platform/macos/logger_setup.h"

namespace libkorvel::platform::macos {

constexpr std::string_view LOG_TARGET = "libkorvel::platform::macos";

void run_service_process() {
    // First, before any path is formed: a signed custom configuration may rename the application.
    common::load_custom_client_config();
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
