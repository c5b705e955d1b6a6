#pragma once
// The writer of the record files. Written here rather than taken from toml++, which sorts keys and
// writes arrays inline: the record files have a fixed layout (keys in record order, arrays one
// element a line with four-space indent and a trailing comma, literal strings where possible,
// the ''' form for texts with line breaks). Every text this writes reads back unchanged with any
// TOML 1.0 reader.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel_common/src/result.h"

namespace qel_common::config {

struct TomlValue;
using TomlArray = std::vector<TomlValue>;

// A table whose entries keep the order in which they were added. Plain values are written before
// sub-tables, as TOML requires; within each group the order is kept.
struct TomlTable {
    std::vector<std::pair<std::string, TomlValue>> entries;

    TomlTable& add(std::string key, TomlValue value);
};

struct TomlValue {
    std::variant<std::string, int64_t, bool, TomlArray, TomlTable> value;

    TomlValue(std::string text) : value(std::move(text)) {}
    TomlValue(const char* text) : value(std::string(text)) {}
    TomlValue(int64_t number) : value(number) {}
    TomlValue(int32_t number) : value(static_cast<int64_t>(number)) {}
    TomlValue(bool flag) : value(flag) {}
    TomlValue(TomlArray array) : value(std::move(array)) {}
    TomlValue(TomlTable table) : value(std::move(table)) {}
};

inline TomlTable& TomlTable::add(std::string key, TomlValue value) {
    entries.emplace_back(std::move(key), std::move(value));
    return *this;
}

// An array of integers 0 to 255.
TomlArray toml_byte_array(const std::vector<uint8_t>& bytes);

// The document text. Fails (invalid data) on a key or text that is not valid UTF-8 and on a
// table inside an array, which the record files never hold.
Result<std::string> write_toml(const TomlTable& root);

// The pieces, for tests and for writers of single values.
std::string toml_key(std::string_view key);
std::string toml_string(std::string_view text);

}  // namespace qel_common::config
