/*
 * Picks the rendezvous server, and keeps in Config2 the fastest measured one together with the NAT
 * type and the list serial. A lookup tries the override, the option, the fallback, the stored
 * server and finally the first entry of the configured list. Probe results go into one shared
 * latency record; when its fastest entry differs from the stored server, that entry is written to
 * Config2, where later lookups find it. clear_server_latencies empties the record, so that a new
 * test does not compare with old results.
 */
#include "qel_common/src/config/config_servers.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <utility>

#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/log.h"

namespace qel_common::config {

constexpr std::string_view LOG_TARGET = "qel_common::config";

namespace {

std::string shared_text(SharedName& name) {
    std::shared_lock lock(name.mutex);
    return name.value;
}

// The server with the smallest latency of at least 1; ties go to the first in map order.
std::optional<std::pair<int64_t, std::string>> fastest_entry(
    const std::map<std::string, int64_t>& latencies) {
    std::optional<std::pair<int64_t, std::string>> best;
    for (const auto& [server, latency] : latencies) {
        // Latencies 0 and -1 carry no usable time, so they cannot win. The strict comparison keeps
        // the first server in map order on a tie.
        if (latency >= 1 && (!best || latency < best->first))
            best.emplace(latency, server);
    }
    return best;
}

// One result more: the fastest changes only to this server, except when this server was the
// fastest and got slower (a server listed twice), which takes a scan.
void note_latency(ServerLatencies& latencies, const std::string& server, int64_t latency) {
    latencies.map.insert_or_assign(server, latency);
    auto& fastest = latencies.fastest;
    // With a=5 and b=3 the fastest is b; a new b=9 or b=-1 makes the kept entry stale, and the
    // scan of the map, already updated above, finds a=5.
    if (fastest && fastest->second == server && latency != fastest->first) {
        fastest = fastest_entry(latencies.map);
    } else if (latency >= 1 && (!fastest || latency < fastest->first ||
                                (latency == fastest->first && server < fastest->second))) {
        fastest.emplace(latency, server);
    }
}

// The map as its debug line shows it: whole up to kLatenciesShown entries, else those first ones
// and how many more there are, so that a long server list does not make a line of megabytes.
constexpr size_t kLatenciesShown = 16;

std::string latencies_debug_text(const std::map<std::string, int64_t>& latencies) {
    if (latencies.size() <= kLatenciesShown)
        return fmt::format("{}", latencies);
    const std::map<std::string, int64_t> first(latencies.begin(),
                                               std::next(latencies.begin(), kLatenciesShown));
    std::string text = fmt::format("{}", first);
    // The text ends in "}", so the count goes in before it: 20 entries show 16 and then ", ... 4
    // more".
    text.insert(text.size() - 1, fmt::format(", ... {} more", latencies.size() - kLatenciesShown));
    return text;
}

}  // namespace

std::string_view builtin_rendezvous_host() {
    return KORVEL_RENDEZVOUS_HOST;
}

SharedName& rendezvous_server_override() {
    static auto* name = new SharedName;
    return *name;
}

SharedName& rendezvous_server_fallback() {
    static auto* name = new SharedName;
    return *name;
}

ServerLatencies& server_latencies() {
    static auto* latencies = new ServerLatencies;
    return *latencies;
}

// "a,,b" gives "a", "" and "b", and an empty text gives one empty item before the end. Items are
// views into the original text, which must outlive them.
std::optional<std::string_view> ListSplitter::next() {
    if (done_)
        return std::nullopt;
    const size_t comma = rest_.find(',');
    if (comma == std::string_view::npos) {
        done_ = true;
        return rest_;
    }
    std::string_view item = rest_.substr(0, comma);
    rest_.remove_prefix(comma + 1);
    return item;
}

std::optional<std::string> next_list_item(ListSplitter& splitter) {
    // Unusable items are skipped, so none means the splitter is exhausted: "localhost,a.example"
    // gives "a.example" first.
    while (auto item = splitter.next()) {
        if (item->find('.') != std::string_view::npos && item->size() <= kMaxServerNameLength)
            return std::string(*item);
    }
    return std::nullopt;
}

std::string rendezvous_server() {
    std::string server = shared_text(rendezvous_server_override());
    if (server.empty())
        server = option_value("custom-rendezvous-server");
    if (server.empty())
        server = shared_text(rendezvous_server_fallback());
    if (server.empty())
        server = with_config2([](const Config2& c) { return c.rendezvous_server; });
    if (server.empty())
        server = rendezvous_server_list().front();
    // A text with a colon is returned as it is; "a.example" becomes "a.example:21116".
    if (server.find(':') != std::string::npos)
        return server;
    return fmt::format("{}:{}", server, RENDEZVOUS_PORT);
}

std::vector<std::string> rendezvous_server_list() {
    for (std::string single :
         {shared_text(rendezvous_server_override()), option_value("custom-rendezvous-server"),
          shared_text(rendezvous_server_fallback())}) {
        if (!single.empty())
            return {std::move(single)};
    }
    if (with_config2([](const Config2& c) { return c.serial; }) > 3) {
        // The list the rendezvous server sent is trusted only from serial 4 on.
        const std::string option = option_value("rendezvous-servers");
        // The splitter keeps views into `option`, so the text needs a variable that lives through
        // the loop.
        ListSplitter splitter(option);
        std::vector<std::string> servers;
        while (auto item = next_list_item(splitter))
            servers.push_back(std::move(*item));
        // A list without usable entries falls through to the built-in host, which keeps the result
        // non-empty for callers that take front().
        if (!servers.empty())
            return servers;
    }
    return {std::string(builtin_rendezvous_host())};
}

void clear_server_latencies() {
    ServerLatencies& latencies = server_latencies();
    std::lock_guard lock(latencies.mutex);
    latencies.map.clear();
    latencies.fastest.reset();
}

void record_server_latency(const std::string& server, int64_t latency) {
    ServerLatencies& latencies = server_latencies();
    std::optional<std::string> fastest;
    {
        std::lock_guard lock(latencies.mutex);
        note_latency(latencies, server, latency);
        // Copies the name out so that the mutex is free before modify_config2; the callback locks
        // it again and would otherwise block on this thread's own lock.
        if (latencies.fastest)
            fastest = latencies.fastest->second;
    }
    if (!fastest || fastest->empty())
        return;

    modify_config2([&](Config2& c) {
        if (c.rendezvous_server == *fastest)
            return false;
        QLOG_DEBUG("Update rendezvous_server in config to {}", *fastest);
        {
            std::lock_guard latencies_lock(latencies.mutex);
            QLOG_DEBUG("{}", latencies_debug_text(latencies.map));
        }
        c.rendezvous_server = std::move(*fastest);
        return true;
    });
}

int32_t nat_type() {
    return with_config2([](const Config2& c) { return c.nat_type; });
}

void store_nat_type(int32_t nat_type) {
    // exchange stores the new value and returns the old one, so the callback reports a change only
    // when the two differ.
    modify_config2([&](Config2& c) { return std::exchange(c.nat_type, nat_type) != nat_type; });
}

// A stored 0 is reported as 3 and a stored 7 as 7; the record itself is not changed.
int32_t serial() {
    // Lists of the rendezvous server before serial 4 are not trusted; see rendezvous_server_list.
    return std::max(with_config2([](const Config2& c) { return c.serial; }), 3);
}

void store_serial(int32_t serial) {
    modify_config2([&](Config2& c) { return std::exchange(c.serial, serial) != serial; });
}

}  // namespace qel_common::config
