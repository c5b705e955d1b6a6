#pragma once
// Which rendezvous server to use, which are configured, the latencies of one latency test, and
// the NAT type and server-list serial that the rendezvous side stores in Config2.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_common/src/config/config_paths.h"

namespace qel_common::config {

inline constexpr uint16_t RENDEZVOUS_PORT = 21116;

// The host used when nothing else names a server (a build setting).
std::string_view builtin_rendezvous_host();

// Process-wide server texts above the option and above the stored server. Nothing in this
// system writes them, so lookups pass over them.
SharedName& rendezvous_server_override();
SharedName& rendezvous_server_fallback();

// Latency per server of the last (or running) latency test, in microseconds: -1 means the
// connection failed, 0 that no elapsed time was available.
struct ServerLatencies {
    std::mutex mutex;
    std::map<std::string, int64_t> map;
    // The entry with the smallest latency of at least 1 (ties: the first server in map order),
    // kept by record_server_latency as results arrive instead of found by a scan of the map.
    std::optional<std::pair<int64_t, std::string>> fastest;
};
ServerLatencies& server_latencies();

// Splits a text at every ",".
class ListSplitter {
  public:
    explicit ListSplitter(std::string_view text) : rest_(text) {}
    // The next item, or none after the last one.
    std::optional<std::string_view> next();

  private:
    std::string_view rest_;
    bool done_ = false;
};

// The longest server entry that is used: a host name is at most 253 characters.
inline constexpr size_t kMaxServerNameLength = 253;

// The next item that contains "." and is not longer than a host name; items are not trimmed.
std::optional<std::string> next_list_item(ListSplitter& splitter);

// The server to use now, always with a port.
std::string rendezvous_server();
// The configured servers, at least one, as configured (no port added).
std::vector<std::string> rendezvous_server_list();

void clear_server_latencies();
// Records one probe result and stores the fastest server measured so far in Config2.
void record_server_latency(const std::string& server, int64_t latency);

int32_t nat_type();
void store_nat_type(int32_t nat_type);
// The stored serial, but at least 3.
int32_t serial();
void store_serial(int32_t serial);

}  // namespace qel_common::config
