#pragma once
// Process-wide records that only the dispatcher touches. Most belong to parts of the product that
// this service does not contain (connection records, permissions, server synchronisation); here
// they keep their initial states, so the replies built from them are the product's answers for
// "nothing of that kind".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/ipc/dispatch/text_forms.h"

namespace libkorvel::ipc {

std::atomic<int64_t>& last_click_time();
std::atomic<int64_t>& last_mouse_move_time();

struct SwitchSidesRequests {
    std::mutex mutex;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Uuid>> map;
};
SwitchSidesRequests& switch_sides_requests();

// Stores (now, a new random version-4 UUID) under the text, replacing an earlier entry.
Uuid record_switch_sides_request(const std::string& request);

template <typename Record>
struct GuardedList {
    std::mutex mutex;
    std::vector<Record> records;
};

struct ConnectionRecord {
    uint8_t kind = 0;
};
GuardedList<ConnectionRecord>& connection_record_list();
// The number of records whose kind is 0.
uint64_t video_connection_count();

// The remote-modify state of a permission record: 0 not set, 1 denied, 2 granted.
struct ConnectionPermission {
    uint8_t remote_modify = 0;
};
GuardedList<ConnectionPermission>& connection_permission_list();
// False when any record denies, else true when any grants, else none.
std::optional<bool> remote_modify_permission_state();

struct ServerSyncFlag {
    std::mutex mutex;
    bool value = false;
};
ServerSyncFlag& server_sync_flag();
bool server_sync_flag_value();

// The largest latency in the map, 0 when it is empty.
int64_t highest_latency(const std::map<std::string, int64_t>& latencies);
// The largest latency recorded by the latency test, 0 when none is.
int64_t highest_server_latency();

}  // namespace libkorvel::ipc
