#include "qel_common/src/string_map.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>

namespace qel_common {

namespace {

struct ThreadMaps {
    // For each place of the last map built on this thread, the arrival index of its entry. A
    // client sends its whole option map each time, in its own order: checking that this order
    // sorts the new arrivals takes one comparison per entry where sorting them takes a dozen.
    // Empty when the last map dropped a key given twice (it was then no order of all arrivals).
    std::vector<std::uint32_t> last_order;
    StringMapEntries spare;
    // The array the entries are moved into, in key order; it keeps its capacity between maps.
    StringMapEntries placed;
};

ThreadMaps& thread_maps() {
    thread_local ThreadMaps maps;
    return maps;
}

// Whether the keys, taken in the order `key_at` gives them, rise strictly: sorted, none twice.
template <typename KeyAt>
bool rising_without_repeats(std::size_t count, KeyAt key_at) {
    for (std::size_t i = 1; i < count; ++i) {
        if (!(key_at(i - 1) < key_at(i)))
            return false;
    }
    return true;
}

bool ascending_without_repeats(const StringMapEntries& entries) {
    return rising_without_repeats(
        entries.size(), [&](std::size_t i) -> const std::string& { return entries[i].first; });
}

bool sorts_without_repeats(const std::vector<std::uint32_t>& order,
                           const StringMapEntries& entries) {
    return order.size() == entries.size() &&
           rising_without_repeats(order.size(), [&](std::size_t i) -> const std::string& {
               return entries[order[i]].first;
           });
}

// Sorts the arrival indices by key and keeps, of each key given more than once, its last arrival.
void sort_arrivals(std::vector<std::uint32_t>& order, const StringMapEntries& entries) {
    order.resize(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return entries[a].first < entries[b].first;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && entries[order[i]].first == entries[order[i + 1]].first)
            continue;
        order[kept++] = order[i];
    }
    order.resize(kept);
}

}  // namespace

StringMap::StringMap(std::initializer_list<value_type> entries)
    : StringMap(entries.begin(), entries.end()) {}

StringMap StringMap::from_arrivals(StringMapEntries entries) {
    StringMap map;
    if (ascending_without_repeats(entries)) {
        map.entries_ = std::move(entries);
        return map;
    }
    ThreadMaps& maps = thread_maps();
    // Room is made before the order changes: from the sort to the check for a repeated key
    // below nothing may throw, or an order of fewer places than arrivals would stay behind.
    StringMapEntries& placed = maps.placed;
    placed.clear();
    placed.reserve(entries.size());
    std::vector<std::uint32_t>& order = maps.last_order;
    if (!sorts_without_repeats(order, entries))
        sort_arrivals(order, entries);
    for (std::uint32_t i : order)
        placed.push_back(std::move(entries[i]));
    // A key was given twice: the order is not one of all arrivals, so it cannot be checked
    // against the next ones.
    if (order.size() != entries.size())
        order.clear();
    // The moved-from array is the one placed into next time.
    placed.swap(entries);
    map.entries_ = std::move(entries);
    return map;
}

StringMap StringMap::overlaid(const StringMap& under, const StringMap& over) {
    StringMap map;
    map.entries_.reserve(under.size() + over.size());
    auto low = under.begin();
    for (const value_type& entry : over) {
        for (; low != under.end() && low->first < entry.first; ++low)
            map.entries_.push_back(*low);
        if (low != under.end() && low->first == entry.first)
            ++low;
        map.entries_.push_back(entry);
    }
    map.entries_.insert(map.entries_.end(), low, under.end());
    return map;
}

std::pair<StringMap::iterator, bool> StringMap::try_emplace(std::string_view key,
                                                            std::string&& value) {
    const auto at = begin() + (lower_bound(key) - begin());
    if (at != end() && at->first == key)
        return {at, false};
    return {entries_.emplace(at, std::string(key), std::move(value)), true};
}

std::pair<StringMap::iterator, bool> StringMap::insert_or_assign(std::string_view key,
                                                                 std::string value) {
    auto placed = try_emplace(key, std::move(value));
    if (!placed.second)
        placed.first->second = std::move(value);
    return placed;
}

const std::string& StringMap::at(std::string_view key) const {
    const auto found = find(key);
    if (found == end())
        throw std::out_of_range("no entry of that key in the map");
    return found->second;
}

StringMap::size_type StringMap::erase(std::string_view key) {
    const auto at = find(key);
    if (at == end())
        return 0;
    entries_.erase(at);
    return 1;
}

void give_spare_entries(StringMap&& map) {
    give_spare_entries(map.release_entries());
}

void give_spare_entries(StringMapEntries&& entries) {
    StringMapEntries& spare = thread_maps().spare;
    if (spare.empty())
        spare.swap(entries);
    entries.clear();
}

StringMapEntries take_spare_entries() {
    return std::exchange(thread_maps().spare, {});
}

}  // namespace qel_common
