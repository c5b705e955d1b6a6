#pragma once
// The per-user record of the GUI side ("<app>_local.toml", plain text). The service gives meaning
// only to its option map; the GUI's own fields are read from the file and written back unchanged
// whenever the record is stored.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel_common/src/config/config_types.h"
#include "qel_common/src/result.h"
#include "qel_common/src/toml/toml_writer.h"

namespace qel_common::config {

struct ConfigLocal {
    std::string remote_id;
    std::string kb_layout_type;
    std::array<int32_t, 4> size{};
    std::vector<std::string> fav;
    OptionMap options;  // the stored local option layer
    OptionMap ui_flutter;

    friend bool operator==(const ConfigLocal&, const ConfigLocal&) = default;
};

// Lenient per field: a value of the wrong form gives that field's default; only a TOML syntax
// error (a key defined twice included) fails.
Result<ConfigLocal> read_config_local_toml(std::string_view text);
// The file's layout: the four plain keys, then the two tables (views of the record's maps, so the
// record must outlive it); every key every time.
TomlTable config_local_toml(const ConfigLocal& record);

// The record from its file; the defaults when it is missing (silently) or unreadable (logged).
ConfigLocal load_config_local();
// Writes the record's file; the caller holds the write lock of the shared record.
void store_config_local(const ConfigLocal& record);

// The local option from the override local layer, else the stored local options, else the
// default local layer; the empty text when none holds it.
std::string local_option_value(const std::string& key);
// Sets or removes one local option and writes the file when the stored options changed. An empty
// value removes the key; "lang" set to "default" is stored as the empty text.
void store_local_option(std::string key, std::string value);

// Reads the shared record from its file again (tests change the home folder between cases).
void reload_shared_config_local_for_tests();

}  // namespace qel_common::config
