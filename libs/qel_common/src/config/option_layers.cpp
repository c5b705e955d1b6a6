/*
 * Holds eight process-wide option layers and the lookups that combine them with a caller's stored
 * options. Each accessor names one slot of a single array, and each layer has its own lock.
 * lookup_layered_option resolves a key across override, stored and default values, while
 * layer_value asks one layer. The two entry helpers work on plain maps and take no lock, so a
 * shared map must be locked by the caller.
 */
#include "qel_common/src/config/option_layers.h"

#include <mutex>

namespace qel_common::config {

namespace {

// Created on first use and never destroyed, so a reader running during process exit is safe.
OptionLayer& layer(int index) {
    static OptionLayer* layers = new OptionLayer[8];
    return layers[index];
}

std::optional<std::string> find(const OptionMap& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    return it->second;
}

}  // namespace

OptionLayer& default_settings_map() {
    return layer(0);
}
OptionLayer& override_settings_map() {
    return layer(1);
}
OptionLayer& default_display_map() {
    return layer(2);
}
OptionLayer& override_display_map() {
    return layer(3);
}
OptionLayer& default_local_map() {
    return layer(4);
}
OptionLayer& override_local_map() {
    return layer(5);
}
OptionLayer& fixed_settings_map() {
    return layer(6);
}
OptionLayer& preset_values_map() {
    return layer(7);
}

std::optional<std::string> lookup_layered_option(const OptionLayer& override_layer,
                                                 const OptionMap& plain,
                                                 const OptionLayer& default_layer,
                                                 const std::string& key) {
    // Both locks are held until the return, because the iterators point into the guarded maps and
    // the value is copied from them. `plain` is not locked here, so the caller must guard it.
    std::shared_lock override_lock(override_layer.mutex);
    const auto overridden = override_layer.map.find(key);
    const auto stored = plain.find(key);
    std::shared_lock default_lock(default_layer.mutex);
    const auto by_default = default_layer.map.find(key);
    // A key that is present decides even when its value is empty, so an empty override hides a
    // stored "Y".
    if (overridden != override_layer.map.end())
        return overridden->second;
    if (stored != plain.end())
        return stored->second;
    if (by_default != default_layer.map.end())
        return by_default->second;
    return std::nullopt;
}

std::optional<std::string> layer_value(const OptionLayer& layer, const std::string& key) {
    std::shared_lock lock(layer.mutex);
    return find(layer.map, key);
}

std::optional<std::string> insert_string_entry(OptionMap& map, std::string key, std::string value) {
    auto [it, inserted] = map.try_emplace(std::move(key), std::move(value));
    if (inserted)
        return std::nullopt;
    std::string previous = std::move(it->second);
    // try_emplace leaves `value` untouched when the key exists, so it can still be moved here.
    it->second = std::move(value);
    return previous;
}

std::optional<std::string> remove_string_entry(OptionMap& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    // Moved out first, since erase destroys the entry.
    std::string removed = std::move(it->second);
    map.erase(it);
    return removed;
}

}  // namespace qel_common::config
