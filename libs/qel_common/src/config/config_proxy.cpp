#include "qel_common/src/config/config_proxy.h"

#include <shared_mutex>

#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/config/options.h"

namespace qel_common::config {

namespace {

std::string value_or_empty(const OptionMap& options, const std::string& key) {
    const auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

}  // namespace

std::optional<Socks5Server> proxy_settings_from_options(const OptionMap& options) {
    const auto url = options.find("proxy-url");
    if (url == options.end())
        return std::nullopt;
    return Socks5Server{url->second, value_or_empty(options, "proxy-username"),
                        value_or_empty(options, "proxy-password")};
}

std::optional<Socks5Server> proxy_settings() {
    const OptionLayer& override_layer = override_settings_map();
    std::shared_lock override_lock(override_layer.mutex);
    std::optional<Socks5Server> overridden = proxy_settings_from_options(override_layer.map);

    auto& shared = shared_config2();
    std::shared_lock record_lock(shared.mutex);
    std::optional<Socks5Server> stored = shared.record.socks;

    const OptionLayer& default_layer = default_settings_map();
    std::shared_lock default_lock(default_layer.mutex);
    std::optional<Socks5Server> by_default = proxy_settings_from_options(default_layer.map);

    if (overridden)
        return overridden;
    if (stored)
        return stored;
    return by_default;
}

void store_proxy_settings(std::optional<Socks5Server> proxy) {
    if (layer_value(override_settings_map(), "proxy-url"))
        return;

    modify_config2([&](Config2& c) {
        if (c.socks == proxy)
            return false;
        if (!c.socks && layer_value(default_settings_map(), "proxy-url") &&
            equals_default_setting("proxy-url", proxy->proxy) &&
            equals_default_setting("proxy-username", proxy->username) &&
            equals_default_setting("proxy-password", proxy->password)) {
            // The default layer already yields exactly this proxy.
            return false;
        }
        c.socks = std::move(proxy);
        return true;
    });
}

}  // namespace qel_common::config
