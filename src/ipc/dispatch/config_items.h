#pragma once
// The configuration items a client reads and sets by name with the `Config` message. Names are
// compared exactly; "hide_cm", "rendezvous_server" and "rendezvous_servers" are written with an
// underscore, the others with a hyphen.

#include <optional>
#include <string>

namespace libkorvel::ipc {

// The value of the item, or none for a name that has none (or no such item). "trusted-devices"
// is not here: the dispatcher answers it from the reply it keeps encoded until the list changes.
std::optional<std::string> config_item_value(const std::string& name);

// Sets the item and logs "<name> updated"; a name that cannot be set does nothing and logs
// nothing. The value itself never reaches the log.
void set_config_item(const std::string& name, const std::string& value);

// True when the application name differs from the built-in one (an empty name included).
bool app_name_is_customised();

// The local option; for "enable-udp-punch" and "enable-ipv6-punch" an unset value reads "N".
std::string local_option_with_punch_default(const std::string& key);

}  // namespace libkorvel::ipc
