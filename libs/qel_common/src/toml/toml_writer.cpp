/*
 * Turns a tree of tables and values into TOML text in two passes. The first walks the whole tree
 * and fails on text or keys that are not valid UTF-8 and on tables inside arrays; the second
 * appends to a single string and has no way to fail, so it relies on the first having run. Each
 * table writes its plain values, then its sub-tables recursively under dotted headers. Keys and
 * strings choose their own quoting from the characters they hold, and fall back to escaped text
 * where no plainer form can carry them.
 */
#include "qel_common/src/toml/toml_writer.h"

#include <fmt/format.h>

#include "qel_common/src/toml/text_escape.h"
#include "qel_common/src/utf8.h"

namespace qel_common::config {

namespace {

bool is_bare_key(std::string_view key) {
    // An empty key is legal TOML only in quotes, so it is sent to the quoted form and comes out as
    // "".
    if (key.empty())
        return false;
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Appends rather than concatenates: g++ 12 warns falsely (-Wrestrict) on "'" + s + "'".
std::string delimited(std::string_view open, std::string_view body, std::string_view close) {
    std::string out;
    out.reserve(open.size() + body.size() + close.size());
    out.append(open).append(body).append(close);
    return out;
}

// The parameter is unsigned so that bytes of 0x80 and above, which belong to multi-byte UTF-8
// characters, do not compare as negative numbers below 0x20.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

std::string basic_string(std::string_view text) {
    return delimited("\"", escape_text(text, EscapeStyle::TomlBasic), "\"");
}

void write_value(std::string& out, const TomlValue& value, int depth);

// `depth` counts the arrays around this one. At depth 0 the elements are indented by 4 spaces and
// the closing bracket by none; an array nested in it has its elements at 8 and its bracket at 4.
void write_array(std::string& out, const TomlArray& array, int depth) {
    if (array.empty()) {
        out += "[]";
        return;
    }
    const std::string inner(static_cast<size_t>(depth + 1) * 4, ' ');
    out += "[\n";
    for (const TomlValue& element : array) {
        out += inner;
        write_value(out, element, depth + 1);
        out += ",\n";
    }
    out.append(static_cast<size_t>(depth) * 4, ' ');
    out += "]";
}

// A table has no branch here and would write nothing. write_table filters tables out before
// calling, and check_value has already refused them inside arrays.
void write_value(std::string& out, const TomlValue& value, int depth) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out += toml_string(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, TomlArray>) {
                write_array(out, v, depth);
            }
        },
        value.value);
}

Result<void> check_value(const TomlValue& value, bool inside_array);

Result<void> check_table(const TomlTable& table) {
    for (const auto& [key, value] : table.entries) {
        if (!is_valid_utf8(key)) {
            return io_error_with_message(ErrorKind::InvalidData, "key is not valid UTF-8");
        }
        if (auto checked = check_value(value, false); !checked)
            return checked;
    }
    return {};
}

// `inside_array` is true only for the direct elements of an array. Nested arrays pass, at whatever
// depth, but a table found in one of them fails.
Result<void> check_value(const TomlValue& value, bool inside_array) {
    if (const auto* text = std::get_if<std::string>(&value.value)) {
        if (!is_valid_utf8(*text)) {
            return io_error_with_message(ErrorKind::InvalidData, "text is not valid UTF-8");
        }
    } else if (const auto* array = std::get_if<TomlArray>(&value.value)) {
        for (const TomlValue& element : *array) {
            if (auto checked = check_value(element, true); !checked)
                return checked;
        }
    } else if (const auto* table = std::get_if<TomlTable>(&value.value)) {
        if (inside_array) {
            return io_error_with_message(ErrorKind::InvalidData, "table inside an array");
        }
        return check_table(*table);
    }
    return {};
}

// `header` is the dotted name already quoted for output, and is empty for the root, which gets no
// header line. A root with a = 1 and a sub-table b holding c = 2 gives "a = 1", a blank line,
// "[b]" and "c = 2".
void write_table(std::string& out, const TomlTable& table, const std::string& header) {
    if (!header.empty()) {
        if (!out.empty())
            out += '\n';
        out += "[" + header + "]\n";
    }
    // Plain values must come first: after a sub-table's header, TOML would count them as that
    // sub-table's keys.
    for (const auto& [key, value] : table.entries) {
        if (std::holds_alternative<TomlTable>(value.value))
            continue;
        out += toml_key(key);
        out += " = ";
        write_value(out, value, 0);
        out += '\n';
    }
    for (const auto& [key, value] : table.entries) {
        if (const auto* sub = std::get_if<TomlTable>(&value.value)) {
            // Only the new part is quoted, since `header` went through toml_key on the way down.
            // Header a with key "b c" gives a."b c".
            const std::string name = header.empty() ? toml_key(key) : header + "." + toml_key(key);
            write_table(out, *sub, name);
        }
    }
}

}  // namespace

std::string toml_key(std::string_view key) {
    return is_bare_key(key) ? std::string(key) : basic_string(key);
}

// Tries the forms from plainest to most escaped, after one scan that records which are possible.
// Empty text passes the scan and becomes ''.
std::string toml_string(std::string_view text) {
    bool has_line_feed = false;
    bool literal_ok = true;        // no quote, no control character except tab
    bool multi_literal_ok = true;  // no control character except tab and line feed, no '''
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            has_line_feed = true;
            literal_ok = false;
        } else if (c == '\'') {
            literal_ok = false;
        } else if (c != '\t' && is_control(c)) {
            literal_ok = false;
            multi_literal_ok = false;
        }
    }
    if (literal_ok)
        return delimited("'", text, "'");
    if (has_line_feed) {
        // A line break right after the opening quotes is not part of the value, so one is always
        // written and a value that starts with a line break keeps it. A quote just before the
        // closing quotes would run into them.
        if (multi_literal_ok && text.find("'''") == std::string_view::npos && text.back() != '\'') {
            return delimited("'''\n", text, "'''");
        }
        // Reached for text with a line feed that also holds a control character, three quotes in a
        // row or a quote at its end.
        return delimited("\"\"\"\n", escape_text(text, EscapeStyle::TomlMultiLine), "\"\"\"");
    }
    // What is left has no line feed but holds a single quote or a control character, so it's
    // becomes "it's" in double quotes.
    return basic_string(text);
}

TomlArray toml_byte_array(const std::vector<uint8_t>& bytes) {
    TomlArray array;
    array.reserve(bytes.size());
    for (const uint8_t b : bytes)
        array.emplace_back(static_cast<int64_t>(b));
    return array;
}

Result<std::string> write_toml(const TomlTable& root) {
    // Checked before anything is written, so a failure never yields a partial document.
    if (auto checked = check_table(root); !checked)
        return checked.error();
    std::string out;
    out.reserve(128);
    write_table(out, root, "");
    return out;
}

}  // namespace qel_common::config
