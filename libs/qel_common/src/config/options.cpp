#include "qel_common/src/config/options.h"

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

OptionMap effective_options() {
    OptionMap options;
    {
        const OptionLayer& defaults = default_settings_map();
        std::shared_lock lock(defaults.mutex);
        options = defaults.map;
    }
    with_config2([&](const Config2& config) {
        for (const auto& [key, value] : config.options)
            options[key] = value;
        return 0;
    });
    {
        const OptionLayer& overrides = override_settings_map();
        std::shared_lock lock(overrides.mutex);
        for (const auto& [key, value] : overrides.map)
            options[key] = value;
    }
    return options;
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
    return layer_value(default_settings_map(), key) == value;
}

void store_option(std::string key, std::string value) {
    const bool worth =
        option_worth_storing(override_settings_map(), key, default_settings_map(), value);
    modify_config2([&](Config2& config) {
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
    std::erase_if(options, [](const auto& entry) {
        return !option_worth_storing(override_settings_map(), entry.first, default_settings_map(),
                                     entry.second);
    });
    modify_config2([&](Config2& config) {
        if (config.options == options)
            return false;
        config.options = std::move(options);
        return true;
    });
}

}  // namespace qel_common::config
