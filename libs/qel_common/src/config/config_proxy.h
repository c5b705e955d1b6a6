#pragma once
// The proxy that every outgoing connection uses: the override layer's, else the one a client
// stored in Config2, else the default layer's; none means direct connections.

#include <optional>

#include "qel_common/src/config/config_types.h"

namespace qel_common::config {

// The proxy one option layer defines: present exactly when the layer holds "proxy-url".
std::optional<Socks5Server> proxy_settings_from_options(const OptionMap& options);

std::optional<Socks5Server> proxy_settings();

// Stores (or, when absent, removes) the proxy a client sent. Ignored when the override layer
// decides the proxy; not stored when nothing is stored and the default layer already yields it.
void store_proxy_settings(std::optional<Socks5Server> proxy);

// Connections go direct: no effective proxy and no websocket transport ("allow-websocket" is
// not "Y").
bool is_direct_connection();

}  // namespace qel_common::config
