#pragma once
// A map from text to text kept as one array sorted by key. The option maps are decoded whole,
// compared whole, written whole and searched, and are almost never changed one entry at a time:
// an array does each of those in one pass over contiguous memory, where a tree of hundreds of
// nodes chases a pointer (and rebalances) per entry.
//
// Ordered by the keys' bytes, as std::map<std::string, std::string> is. Keys must not be changed
// through an iterator.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_common {

using StringMapEntries = std::vector<std::pair<std::string, std::string>>;

class StringMap {
  public:
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = StringMapEntries::value_type;
    using size_type = std::size_t;
    using iterator = StringMapEntries::iterator;
    using const_iterator = StringMapEntries::const_iterator;

    StringMap() = default;
    // A key given more than once keeps its last value.
    StringMap(std::initializer_list<value_type> entries);
    template <typename Iterator>
    StringMap(Iterator first, Iterator last) : StringMap(arrivals(first, last)) {}

    // The map of entries given in the order they arrived: sorted by key, a key given more than
    // once keeping its last value. Entries that arrive in key order, or in the same order as the
    // last call on this thread, are checked in one pass and not sorted again.
    static StringMap from_arrivals(StringMapEntries entries);
    // The entries of both, those of `over` in place of those of `under` with the same key.
    static StringMap overlaid(const StringMap& under, const StringMap& over);

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    void swap(StringMap& other) noexcept { entries_.swap(other.entries_); }

    iterator find(std::string_view key) {
        return begin() + (std::as_const(*this).find(key) - begin());
    }
    const_iterator find(std::string_view key) const {
        const auto at = lower_bound(key);
        return at != end() && at->first == key ? at : end();
    }
    bool contains(std::string_view key) const { return find(key) != end(); }
    // The value of a key that must be present; std::out_of_range otherwise.
    const std::string& at(std::string_view key) const;

    // Inserts the entry when the key is absent; otherwise leaves the map (and `value`) as it is.
    std::pair<iterator, bool> try_emplace(std::string_view key, std::string&& value = {});
    std::pair<iterator, bool> insert_or_assign(std::string_view key, std::string value);
    std::string& operator[](std::string_view key) { return try_emplace(key).first->second; }
    iterator erase(const_iterator at) { return entries_.erase(at); }
    size_type erase(std::string_view key);

    // The entries in key order; the map is left empty.
    StringMapEntries release_entries() { return std::exchange(entries_, {}); }

    friend bool operator==(const StringMap&, const StringMap&) = default;

  private:
    template <typename Iterator>
    static StringMap arrivals(Iterator first, Iterator last) {
        StringMapEntries entries;
        for (; first != last; ++first)
            entries.emplace_back(first->first, first->second);
        return from_arrivals(std::move(entries));
    }
    const_iterator lower_bound(std::string_view key) const {
        return std::lower_bound(begin(), end(), key,
                                [](const value_type& entry, std::string_view k) {
                                    return std::string_view(entry.first) < k;
                                });
    }

    StringMapEntries entries_;
};

// Entries of a map let go, kept on the thread so that the next map read there fills their strings
// instead of allocating as many again. At most one map's entries are kept.
void give_spare_entries(StringMap&& map);
void give_spare_entries(StringMapEntries&& entries);
// The entries kept on this thread (with their strings' memory), or none.
StringMapEntries take_spare_entries();

}  // namespace qel_common
