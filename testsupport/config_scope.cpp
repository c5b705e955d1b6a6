/*
 * Puts the process-wide configuration state into a known condition for one test. The members set
 * up the temporary home and the option layers before the constructor body runs, so the reload
 * there reads from them. The destructor removes only the ioreg runner itself, and its members are
 * destroyed afterwards.
 */
#include "testsupport/config_scope.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "osapi/src/ioreg/ioreg.h"
#include "qel_common/src/config/config.h"
#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/config_local.h"
#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/config/trusted_devices.h"

namespace korvel::testing {

namespace config = qel_common::config;

namespace {
// /etc/machine-id form of the identifier the scope's ioreg answers with.
constexpr std::string_view SCOPE_MACHINE_ID = "5b1c0e7d9a2f4c3e8d6b4a1f0e9c7d2b\n";
}  // namespace

ConfigScope::ConfigScope() {
    // Installed before the records are loaded, so that a lookup made while loading already gets
    // the fixed identifier. Other argument lists get a default-constructed output.
    osapi::ioreg::set_runner_for_tests([](const std::vector<std::string>& arguments) {
        osapi::ioreg::CommandOutput output;
        if (arguments == std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"})
            output.standard_output = osapi::ioreg::standin_platform_expert_output(SCOPE_MACHINE_ID);
        return output;
    });
    reload_records();
    config::clear_server_latencies();
    config::clear_key_pair_cache();
}

ConfigScope::~ConfigScope() {
    osapi::ioreg::set_runner_for_tests(nullptr);
}

uint64_t ConfigScope::writes() {
    return config::config_file_write_count_for_tests();
}

void ConfigScope::reload_records() {
    {
        auto& shared = config::shared_config();
        // Record and change count are updated under one lock, so a reader holding it sees them
        // agree. The block ends before the second record's lock is taken, so the two are not held
        // together.
        std::unique_lock lock(shared.mutex);
        shared.record = config::init_shared_config();
        ++shared.changes;
    }
    {
        auto& shared = config::shared_config2();
        std::unique_lock lock(shared.mutex);
        shared.record = config::load_config2();
        ++shared.changes;
    }
    config::reload_shared_config_local_for_tests();
    config::reset_trusted_devices_cache_for_tests();
}

}  // namespace korvel::testing
