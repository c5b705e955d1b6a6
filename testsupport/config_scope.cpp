#include "testsupport/config_scope.h"

#include <mutex>

#include "qel_common/src/config.h"
#include "qel_common/src/config2.h"
#include "qel_common/src/config_file.h"
#include "qel_common/src/config_local.h"
#include "qel_common/src/config_servers.h"
#include "qel_common/src/trusted_devices.h"

namespace korvel::testing {

namespace config = qel_common::config;

ConfigScope::ConfigScope() {
    reload_records();
    config::clear_server_latencies();
    config::clear_key_pair_cache();
}

uint64_t ConfigScope::writes() {
    return config::testing::config_file_write_count();
}

void ConfigScope::reload_records() {
    {
        auto& shared = config::shared_config();
        std::unique_lock lock(shared.mutex);
        shared.record = config::init_shared_config();
    }
    {
        auto& shared = config::shared_config2();
        std::unique_lock lock(shared.mutex);
        shared.record = config::load_config2();
    }
    config::testing::reload_shared_config_local();
    config::testing::reset_trusted_devices_cache();
}

}  // namespace korvel::testing
