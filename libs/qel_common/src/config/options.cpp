#include "qel_common/src/config/options.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "qel_common/src/config/config2.h"

namespace qel_common::config {

std::string option_value(const std::string& key) {
    return with_config2([&](const Config2& config) {
        return lookup_layered_option(override_settings_map(), config.options,
                                     default_settings_map(), key)
            .value_or(std::string());
    });
}

namespace {

// The effective map with what it was built from. The layers change only at start-up, but tests
// and benchmarks refill them, so they are compared as they are (a few entries, nothing
// allocated); the stored layer, which can hold hundreds of entries, by the change count of
// SHARED_CONFIG2.
struct EffectiveOptionsCache {
    std::mutex mutex;
    OptionMap defaults;
    uint64_t stored_changes = 0;
    OptionMap overrides;
    std::shared_ptr<const OptionMap> merged;
};

// Never deleted, so a thread still running during static destruction finds the mutex intact.
EffectiveOptionsCache& effective_options_cache() {
    static EffectiveOptionsCache* cache = new EffectiveOptionsCache;
    return *cache;
}

bool layer_equals(const OptionLayer& layer, const OptionMap& seen) {
    std::shared_lock lock(layer.mutex);
    return layer.map == seen;
}

}  // namespace

std::shared_ptr<const OptionMap> shared_effective_options() {
    EffectiveOptionsCache& cache = effective_options_cache();
    std::lock_guard cache_lock(cache.mutex);
    const OptionLayer& defaults = default_settings_map();
    const OptionLayer& overrides = override_settings_map();
    auto& stored = shared_config2();
    const auto stored_changes = [&stored] {
        std::shared_lock lock(stored.mutex);
        return stored.changes;
    };
    if (cache.merged && layer_equals(defaults, cache.defaults) &&
        stored_changes() == cache.stored_changes && layer_equals(overrides, cache.overrides)) {
        return cache.merged;
    }

    {
        std::shared_lock lock(defaults.mutex);
        cache.defaults = defaults.map;
    }
    OptionMap options;
    {
        std::shared_lock lock(stored.mutex);
        cache.stored_changes = stored.changes;
        options = OptionMap::overlaid(cache.defaults, stored.record.options);
    }
    {
        std::shared_lock lock(overrides.mutex);
        cache.overrides = overrides.map;
    }
    cache.merged = std::make_shared<const OptionMap>(OptionMap::overlaid(options, cache.overrides));
    return cache.merged;
}

OptionMap effective_options() {
    return *shared_effective_options();
}

bool option_worth_storing(const OptionLayer& override_layer, const std::string& key,
                          const OptionLayer& default_layer, const std::string& value) {
    {
        std::shared_lock lock(override_layer.mutex);
        if (override_layer.map.contains(key))
            return false;
    }
    std::shared_lock lock(default_layer.mutex);
    const auto it = default_layer.map.find(key);
    return it == default_layer.map.end() || it->second != value;
}

bool equals_default_setting(const std::string& key, const std::string& value) {
    // An absent key gives an empty optional, which is unequal even to an empty value.
    return layer_value(default_settings_map(), key) == value;
}

void store_option(std::string key, std::string value) {
    const bool worth =
        option_worth_storing(override_settings_map(), key, default_settings_map(), value);
    modify_config2([&](Config2& config) {
        // With a default of "Y", storing "Y" erases a stored "N", and the default shows through
        // again.
        if (!worth || value.empty())
            return remove_string_entry(config.options, key).has_value();
        const auto it = config.options.find(key);
        if (it != config.options.end() && it->second == value)
            return false;
        insert_string_entry(config.options, std::move(key), std::move(value));
        return true;
    });
}

void replace_stored_options(OptionMap options) {
    {
        // One read lock of each layer for the whole map, not two lock pairs per entry.
        const OptionLayer& override_layer = override_settings_map();
        const OptionLayer& default_layer = default_settings_map();
        std::shared_lock override_lock(override_layer.mutex);
        std::shared_lock default_lock(default_layer.mutex);
        // Looked up from the layers, which hold a few entries, not from the map, which can hold
        // hundreds.
        for (const auto& [key, value] : override_layer.map)
            options.erase(key);
        for (const auto& [key, value] : default_layer.map) {
            const auto it = options.find(key);
            if (it != options.end() && it->second == value)
                options.erase(it);
        }
    }
    modify_config2([&](Config2& config) {
        if (config.options == options)
            return false;
        config.options.swap(options);
        return true;
    });
    // The map let go (the one stored before, or the unchanged one given) lends its strings to the
    // decoding of the next set instead of being freed entry by entry.
    give_spare_entries(std::move(options));
}

}  // namespace qel_common::config
