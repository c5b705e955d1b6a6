#pragma once
// The lenient field readers shared by the record files: a value of the wrong type gives the
// field's default instead of failing the file.

#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_common/src/result.h"
#include "qel_common/src/string_map.h"

namespace qel_common::config {

// Parses a record file's text (a leading byte-order mark skipped); syntax errors and repeated
// keys fail.
Result<toml::table> parse_toml_text(std::string_view text);

std::string string_or_empty(const toml::node* node);
// An integer within the 32-bit range, else 0.
int32_t i32_or_zero(const toml::node* node);
bool bool_or_false(const toml::node* node);
// An array of integers 0 to 255; none for anything else.
std::optional<std::vector<uint8_t>> byte_array(const toml::node* node);
// A table whose values are all strings (or all booleans); the empty map for anything else.
StringMap string_map_or_empty(const toml::node* node);
std::map<std::string, bool> bool_map_or_empty(const toml::node* node);

}  // namespace qel_common::config
