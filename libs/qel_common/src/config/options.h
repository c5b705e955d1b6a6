#pragma once
// The service's options: a lookup through the override layer, the stored layer (the `options` of
// Config2) and the default layer, and the writers of the stored layer, which keep out whatever
// would have no effect and write the file only when the stored layer really changed.

#include <memory>
#include <string>

#include "qel_common/src/config/config_types.h"
#include "qel_common/src/config/option_layers.h"

namespace qel_common::config {

// The first of override, stored and default that holds the key; the empty text when none does.
std::string option_value(const std::string& key);
// Default overlaid by stored overlaid by override.
OptionMap effective_options();
// The same map, shared and immutable: built again only once a layer has changed, and until then
// the same object, so a reader that answers every query with it (the `Options` reply) can keep
// what it made of it.
std::shared_ptr<const OptionMap> shared_effective_options();
// Whether storing the value would change anything: false when the override layer holds the key
// (with any value) or the default layer holds exactly this value.
bool option_worth_storing(const OptionLayer& override_layer, const std::string& key,
                          const OptionLayer& default_layer, const std::string& value);
// Whether the default layer holds the key with exactly this value.
bool equals_default_setting(const std::string& key, const std::string& value);
// Sets one stored option; an empty, default-equal or overridden value removes it instead.
void store_option(std::string key, std::string value);
// Replaces the stored layer with the map, less entries that are overridden or equal their default
// (empty values are kept).
void replace_stored_options(OptionMap options);

}  // namespace qel_common::config
