#include "src/ipc/dispatch/dispatcher_state.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "qel_common/src/config/config_servers.h"

namespace libkorvel::ipc {

std::atomic<int64_t>& last_click_time() {
    static std::atomic<int64_t> value{0};
    return value;
}

std::atomic<int64_t>& last_mouse_move_time() {
    static std::atomic<int64_t> value{0};
    return value;
}

SwitchSidesRequests& switch_sides_requests() {
    static SwitchSidesRequests requests;
    return requests;
}

namespace {

Uuid new_random_uuid() {
    if (sodium_init() < 0)
        std::abort();  // libsodium cannot run without its random source
    Uuid uuid;
    randombytes_buf(uuid.data(), uuid.size());
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return uuid;
}

}  // namespace

Uuid record_switch_sides_request(const std::string& request) {
    Uuid uuid = new_random_uuid();
    auto& requests = switch_sides_requests();
    std::lock_guard lock(requests.mutex);
    requests.map.insert_or_assign(request, std::pair(std::chrono::steady_clock::now(), uuid));
    return uuid;
}

GuardedList<ConnectionRecord>& connection_record_list() {
    static GuardedList<ConnectionRecord> list;
    return list;
}

uint64_t video_connection_count() {
    auto& list = connection_record_list();
    std::lock_guard lock(list.mutex);
    return static_cast<uint64_t>(
        std::count_if(list.records.begin(), list.records.end(),
                      [](const auto& record) { return record.kind == 0; }));
}

GuardedList<ConnectionPermission>& connection_permission_list() {
    static GuardedList<ConnectionPermission> list;
    return list;
}

std::optional<bool> remote_modify_permission_state() {
    auto& list = connection_permission_list();
    std::lock_guard lock(list.mutex);
    bool granted = false;
    for (const auto& record : list.records) {
        if (record.remote_modify == 1)
            return false;
        if (record.remote_modify == 2)
            granted = true;
    }
    if (granted)
        return true;
    return std::nullopt;
}

ServerSyncFlag& server_sync_flag() {
    static ServerSyncFlag flag;
    return flag;
}

bool server_sync_flag_value() {
    auto& flag = server_sync_flag();
    std::lock_guard lock(flag.mutex);
    return flag.value;
}

int64_t highest_latency(const std::map<std::string, int64_t>& latencies) {
    if (latencies.empty())
        return 0;
    return std::max_element(latencies.begin(), latencies.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->second;
}

int64_t highest_server_latency() {
    auto& latencies = qel_common::config::server_latencies();
    std::lock_guard lock(latencies.mutex);
    return highest_latency(latencies.map);
}

}  // namespace libkorvel::ipc
