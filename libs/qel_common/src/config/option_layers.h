#pragma once
// The option layers that a signed custom client configuration fills once at start-up, before any
// other thread runs; afterwards they are only read. Each has its own reader-writer lock.
//
// Lock order, wherever these locks nest: a record's lock (SHARED_CONFIG2, SHARED_CONFIG_LOCAL)
// first, then the override layer, then the default layer. Code that reads a layer without holding
// a record's lock takes one layer lock at a time and never holds it while it takes a record's lock
// (see proxy_settings), so no two threads can each hold one lock of a pair and wait for the other
// behind a queued writer.
//
// Value conventions for every reader and writer of options: booleans are "Y"/"N" compared whole
// (an option off by default is on only for exactly "Y", one on by default is off only for exactly
// "N"); the empty text is the same as absent; numbers and lists are texts that each reader parses.

#include <optional>
#include <shared_mutex>
#include <string>

#include "qel_common/src/config/config_types.h"

namespace qel_common::config {

struct OptionLayer {
    mutable std::shared_mutex mutex;
    OptionMap map;
};

OptionLayer& default_settings_map();   // service defaults
OptionLayer& override_settings_map();  // service overrides, which stored values cannot replace
OptionLayer& default_display_map();
OptionLayer& override_display_map();
OptionLayer& default_local_map();
OptionLayer& override_local_map();
OptionLayer& fixed_settings_map();  // device-ID, permanent-password and unlock-PIN rules
OptionLayer& preset_values_map();   // preset values such as "password"

// The value of the first layer that holds the key, in the order override, plain map, default; a
// present key wins even when its value is empty. The caller holds the plain map's lock; the two
// layers are read-locked here, override first.
std::optional<std::string> lookup_layered_option(const OptionLayer& override_layer,
                                                 const OptionMap& plain,
                                                 const OptionLayer& default_layer,
                                                 const std::string& key);

// The value of one layer under its read lock; none when absent.
std::optional<std::string> layer_value(const OptionLayer& layer, const std::string& key);

// Inserts or replaces one entry; gives the previous value.
std::optional<std::string> insert_string_entry(OptionMap& map, std::string key, std::string value);
// Removes one entry; gives the removed value.
std::optional<std::string> remove_string_entry(OptionMap& map, const std::string& key);

}  // namespace qel_common::config
