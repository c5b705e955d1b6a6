#pragma once
// Nodes of string maps that were let go, kept on the thread for the next string map a reader
// fills. A set of hundreds of options otherwise frees every node (and every key longer than the
// short-string buffer) of the map it replaces, only for the decoding of the next set to allocate as
// many again.

#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace qel_common::json {

using StringMap = std::map<std::string, std::string>;

namespace detail {
inline StringMap& spare_string_map() {
    thread_local StringMap spare;
    return spare;
}
}  // namespace detail

// Keeps the map's nodes for reuse when the thread holds none yet; otherwise the map is freed as
// usual, so at most one map's worth is ever held.
inline void give_spare_nodes(StringMap&& map) {
    StringMap& spare = detail::spare_string_map();
    if (spare.empty())
        spare.swap(map);
    map.clear();
}

// A spare node holding the key and an empty value, its strings keeping their memory; an empty
// node when the thread holds none.
inline StringMap::node_type spare_node_for_key(std::string_view key) {
    StringMap& spare = detail::spare_string_map();
    if (spare.empty())
        return {};
    // From the back: a map filled in ascending runs gives its nodes up there with less
    // rebalancing than at the front (measured on a set of hundreds).
    StringMap::node_type node = spare.extract(std::prev(spare.end()));
    node.key().assign(key);
    node.mapped().clear();
    return node;
}

}  // namespace qel_common::json
