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

// One lock at a time (the order of option_layers.h): the layers are written only before any
// reader runs, so reading them one after the other gives the same answer as holding all three.
std::optional<Socks5Server> proxy_settings() {
    const auto from_layer = [](const OptionLayer& layer) {
        std::shared_lock lock(layer.mutex);
        return proxy_settings_from_options(layer.map);
    };
    if (std::optional<Socks5Server> overridden = from_layer(override_settings_map()))
        return overridden;
    {
        auto& shared = shared_config2();
        std::shared_lock lock(shared.mutex);
        if (shared.record.socks)
            return shared.record.socks;
    }
    return from_layer(default_settings_map());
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

bool is_direct_connection() {
    return !proxy_settings().has_value() && option_value("allow-websocket") != "Y";
}

}  // namespace qel_common::config
