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
#include "qel_common/src/string_map.h"

namespace qel_common::config {

struct TomlValue;
using TomlArray = std::vector<TomlValue>;

// A table of texts written straight from a map the record holds, without a copy of its entries:
// an options map of thousands would otherwise be copied into the table only to be written once.
// The map must outlive the table the view is added to.
struct TomlStringTable {
    const StringMap* map;
};

// A table whose entries keep the order in which they were added. Plain values are written before
// sub-tables, as TOML requires; within each group the order is kept.
struct TomlTable {
    std::vector<std::pair<std::string, TomlValue>> entries;

    TomlTable& add(std::string key, TomlValue value);
};

struct TomlValue {
    std::variant<std::string, int64_t, bool, TomlArray, TomlTable, TomlStringTable> value;

    TomlValue(std::string text) : value(std::move(text)) {}
    TomlValue(const char* text) : value(std::string(text)) {}
    TomlValue(int64_t number) : value(number) {}
    TomlValue(int32_t number) : value(static_cast<int64_t>(number)) {}
    TomlValue(bool flag) : value(flag) {}
    TomlValue(TomlArray array) : value(std::move(array)) {}
    TomlValue(TomlTable table) : value(std::move(table)) {}
    TomlValue(TomlStringTable table) : value(table) {}
};

inline TomlTable& TomlTable::add(std::string key, TomlValue value) {
    entries.emplace_back(std::move(key), std::move(value));
    return *this;
}

// An array of integers 0 to 255.
TomlArray toml_byte_array(const std::vector<uint8_t>& bytes);

inline TomlStringTable toml_string_table(const StringMap& map) {
    return TomlStringTable{&map};
}

// The document text, written in one pass. Fails (invalid data) on a key or text that is not
// valid UTF-8 and on a table inside an array, which the record files never hold.
Result<std::string> write_toml(const TomlTable& root);
// The same into `out`, which it replaces (and leaves unspecified on failure), so that a caller
// that writes often can keep one buffer.
Result<void> write_toml(const TomlTable& root, std::string& out);

// The pieces, for tests and for writers of single values.
std::string toml_key(std::string_view key);
std::string toml_string(std::string_view text);
void append_toml_key(std::string& out, std::string_view key);
void append_toml_string(std::string& out, std::string_view text);

}  // namespace qel_common::config
