#include "src/probes/network_probe_settings.h"

#include "qel_common/src/socket_client/server_connection.h"

#include <cstdlib>
#include <mutex>
#include <thread>

namespace libkorvel::common {

namespace {

struct SettingsCell {
    std::mutex mutex;
    NetworkProbeSettings settings = default_network_probe_settings();
};

SettingsCell& settings_cell() {
    static SettingsCell cell;
    return cell;
}

std::vector<std::string> builtin_stun_servers() {
#ifdef KORVEL_TEST_BUILD
    // End-to-end tests start the real binary against a STUN peer of their own on a free port;
    // only the test build reads this, and the release build has no such input.
    if (const char* servers = std::getenv("KORVEL_TEST_STUN_SERVERS"); servers && *servers) {
        std::vector<std::string> list;
        std::string text = servers;
        size_t start = 0;
        for (;;) {
            const size_t comma = text.find(',', start);
            list.push_back(text.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return list;
    }
#endif
    return {KORVEL_STUN_SERVER_1, KORVEL_STUN_SERVER_2, KORVEL_STUN_SERVER_3};
}

boost::asio::awaitable<qel_common::Result<void>> connect_and_close(std::string target,
                                                                   uint64_t limit_ms) {
    auto stream =
        co_await qel_common::socket_client::connect_to_server(std::move(target), limit_ms);
    if (!stream.ok())
        co_return std::move(stream).error();
    co_return qel_common::ok_result();
}

}  // namespace

NetworkProbeSettings default_network_probe_settings() {
    NetworkProbeSettings settings;
    settings.stun_servers = builtin_stun_servers();
    settings.stun_software = KORVEL_STUN_SOFTWARE;
    settings.sleep_between_attempts = [](std::chrono::seconds delay) {
        // sleep_for resumes after a signal for the time that remains.
        std::this_thread::sleep_for(delay);
    };
    settings.connect = connect_rendezvous;
    settings.connect_server = connect_and_close;
#ifdef KORVEL_TEST_BUILD
    // End-to-end tests that hold a name server's answers need the limit to pass within seconds.
    if (const char* limit = std::getenv("KORVEL_TEST_RENDEZVOUS_TIME_LIMIT_MS"); limit && *limit)
        settings.rendezvous_time_limit_ms = std::strtoull(limit, nullptr, 10);
#endif
    return settings;
}

NetworkProbeSettings network_probe_settings() {
    auto& cell = settings_cell();
    std::lock_guard lock(cell.mutex);
    return cell.settings;
}

void set_network_probe_settings(NetworkProbeSettings settings) {
    auto& cell = settings_cell();
    std::lock_guard lock(cell.mutex);
    cell.settings = std::move(settings);
}

void use_gui_proxy_query(std::function<void()> query) {
    auto& cell = settings_cell();
    std::lock_guard lock(cell.mutex);
    cell.settings.ask_gui_for_proxy = std::move(query);
}

}  // namespace libkorvel::common
