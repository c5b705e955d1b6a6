#include "qel_common/src/toml/toml_writer.h"

#include <fmt/format.h>

#include "qel_common/src/toml/text_escape.h"
#include "qel_common/src/utf8.h"

namespace qel_common::config {

namespace {

bool is_bare_key(std::string_view key) {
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

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

void append_basic_string(std::string& out, std::string_view text) {
    out += '"';
    out += escape_text(text, EscapeStyle::TomlBasic);
    out += '"';
}

// Writes in one pass and checks as it goes: an options map of thousands is walked once, not once
// to check and once to write. The first fault ends the writing; what was written is dropped.
class Writer {
  public:
    Result<std::string> document(const TomlTable& root) {
        out_.reserve(128);
        if (!table(root, ""))
            return io_error_with_message(ErrorKind::InvalidData, fault_);
        return std::move(out_);
    }

  private:
    bool fail(const char* fault) {
        fault_ = fault;
        return false;
    }

    bool key(std::string_view key) {
        if (!is_valid_utf8(key))
            return fail("key is not valid UTF-8");
        append_toml_key(out_, key);
        return true;
    }

    bool text(std::string_view text) {
        if (!is_valid_utf8(text))
            return fail("text is not valid UTF-8");
        append_toml_string(out_, text);
        return true;
    }

    bool value(const TomlValue& value, int depth) {
        return std::visit(
            [&](const auto& v) -> bool {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return text(v);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    out_ += std::to_string(v);
                    return true;
                } else if constexpr (std::is_same_v<T, bool>) {
                    out_ += v ? "true" : "false";
                    return true;
                } else if constexpr (std::is_same_v<T, TomlArray>) {
                    return array(v, depth);
                } else {
                    // A table is written under its header; as a value it can only stand in an
                    // array.
                    return fail("table inside an array");
                }
            },
            value.value);
    }

    bool array(const TomlArray& array, int depth) {
        if (array.empty()) {
            out_ += "[]";
            return true;
        }
        const std::string inner(static_cast<size_t>(depth + 1) * 4, ' ');
        out_ += "[\n";
        for (const TomlValue& element : array) {
            out_ += inner;
            if (!value(element, depth + 1))
                return false;
            out_ += ",\n";
        }
        out_.append(static_cast<size_t>(depth) * 4, ' ');
        out_ += "]";
        return true;
    }

    static bool is_table(const TomlValue& value) {
        return std::holds_alternative<TomlTable>(value.value) ||
               std::holds_alternative<TomlStringTable>(value.value);
    }

    void heading(const std::string& header) {
        if (header.empty())
            return;
        if (!out_.empty())
            out_ += '\n';
        out_ += '[';
        out_ += header;
        out_ += "]\n";
    }

    bool table(const TomlTable& table, const std::string& header) {
        heading(header);
        for (const auto& [name, value] : table.entries) {
            if (is_table(value))
                continue;
            if (!key(name))
                return false;
            out_ += " = ";
            if (!this->value(value, 0))
                return false;
            out_ += '\n';
        }
        for (const auto& [name, value] : table.entries) {
            if (!is_table(value))
                continue;
            if (!is_valid_utf8(name))
                return fail("key is not valid UTF-8");
            const std::string sub_header =
                header.empty() ? toml_key(name) : header + "." + toml_key(name);
            const bool written =
                std::holds_alternative<TomlTable>(value.value)
                    ? this->table(std::get<TomlTable>(value.value), sub_header)
                    : string_table(*std::get<TomlStringTable>(value.value).map, sub_header);
            if (!written)
                return false;
        }
        return true;
    }

    bool string_table(const std::map<std::string, std::string>& map, const std::string& header) {
        heading(header);
        for (const auto& [name, value] : map) {
            if (!key(name))
                return false;
            out_ += " = ";
            if (!text(value))
                return false;
            out_ += '\n';
        }
        return true;
    }

    std::string out_;
    const char* fault_ = "";
};

}  // namespace

void append_toml_key(std::string& out, std::string_view key) {
    if (is_bare_key(key))
        out += key;
    else
        append_basic_string(out, key);
}

void append_toml_string(std::string& out, std::string_view text) {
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
    if (literal_ok) {
        out += '\'';
        out += text;
        out += '\'';
        return;
    }
    if (has_line_feed) {
        // A line break right after the opening quotes is not part of the value, so one is always
        // written and a value that starts with a line break keeps it. A quote just before the
        // closing quotes would run into them.
        if (multi_literal_ok && text.find("'''") == std::string_view::npos && text.back() != '\'') {
            out += "'''\n";
            out += text;
            out += "'''";
            return;
        }
        out += "\"\"\"\n";
        out += escape_text(text, EscapeStyle::TomlMultiLine);
        out += "\"\"\"";
        return;
    }
    append_basic_string(out, text);
}

std::string toml_key(std::string_view key) {
    std::string out;
    append_toml_key(out, key);
    return out;
}

std::string toml_string(std::string_view text) {
    std::string out;
    append_toml_string(out, text);
    return out;
}

TomlArray toml_byte_array(const std::vector<uint8_t>& bytes) {
    TomlArray array;
    array.reserve(bytes.size());
    for (const uint8_t b : bytes)
        array.emplace_back(static_cast<int64_t>(b));
    return array;
}

Result<std::string> write_toml(const TomlTable& root) {
    return Writer().document(root);
}

}  // namespace qel_common::config
