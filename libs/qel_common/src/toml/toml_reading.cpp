#include "qel_common/src/toml/toml_reading.h"

#include <limits>

namespace qel_common::config {

Result<toml::table> parse_toml_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        const auto& at = error.source().begin;
        return io_error_with_message(ErrorKind::InvalidData,
                                     std::string(error.description()) + " at line " +
                                         std::to_string(at.line) + " column " +
                                         std::to_string(at.column));
    }
}

std::string string_or_empty(const toml::node* node) {
    if (node == nullptr)
        return {};
    if (const auto* text = node->as_string())
        return text->get();
    return {};
}

int32_t i32_or_zero(const toml::node* node) {
    if (node == nullptr)
        return 0;
    const auto* number = node->as_integer();
    if (number == nullptr)
        return 0;
    const int64_t value = number->get();
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

bool bool_or_false(const toml::node* node) {
    if (node == nullptr)
        return false;
    if (const auto* flag = node->as_boolean())
        return flag->get();
    return false;
}

std::optional<std::vector<uint8_t>> byte_array(const toml::node* node) {
    if (node == nullptr)
        return std::nullopt;
    const auto* array = node->as_array();
    if (array == nullptr)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (const toml::node& element : *array) {
        const auto* number = element.as_integer();
        if (number == nullptr || number->get() < 0 || number->get() > 255)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(number->get()));
    }
    return bytes;
}

namespace {

// A table whose values all have the type that `get` reads (it gives null for others).
template <typename V, typename Get>
std::map<std::string, V> uniform_map_or_empty(const toml::node* node, Get get) {
    std::map<std::string, V> map;
    const auto* table = node ? node->as_table() : nullptr;
    if (table == nullptr)
        return map;
    for (const auto& [key, value] : *table) {
        const auto* typed = get(value);
        if (typed == nullptr)
            return {};
        map[std::string(key.str())] = typed->get();
    }
    return map;
}

}  // namespace

std::map<std::string, std::string> string_map_or_empty(const toml::node* node) {
    return uniform_map_or_empty<std::string>(node,
                                             [](const toml::node& n) { return n.as_string(); });
}

std::map<std::string, bool> bool_map_or_empty(const toml::node* node) {
    return uniform_map_or_empty<bool>(node, [](const toml::node& n) { return n.as_boolean(); });
}

}  // namespace qel_common::config
