#include "qel_common/src/toml/toml_writer.h"

#include <fmt/format.h>

#include <array>

#include "qel_common/src/toml/text_escape.h"
#include "qel_common/src/utf8.h"

namespace qel_common::config {

namespace {

// What a text holds, found in one pass over it with a table of byte classes, so that the writer
// checks its UTF-8 and picks its key or string form without walking it once for each: an options
// map of thousands is written on every store.
enum TextFlag : uint8_t {
    kNotBare = 1,          // outside [A-Za-z0-9_-]
    kNotLiteral = 2,       // a quote, or a control character other than tab
    kLineFeed = 4,         //
    kNotMultiLiteral = 8,  // a control character other than tab and line feed
    kNonAscii = 16,        // a byte of a multi-byte sequence
};

constexpr std::array<uint8_t, 256> kByteFlags = [] {
    std::array<uint8_t, 256> flags{};
    for (int c = 0; c < 256; ++c) {
        uint8_t f = 0;
        const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!bare)
            f |= kNotBare;
        const bool control = c < 0x20 || c == 0x7F;
        if (c == '\'' || (control && c != '\t'))
            f |= kNotLiteral;
        if (c == '\n')
            f |= kLineFeed;
        if (control && c != '\t' && c != '\n')
            f |= kNotMultiLiteral;
        if (c >= 0x80)
            f |= kNonAscii;
        flags[static_cast<size_t>(c)] = f;
    }
    return flags;
}();

uint8_t text_flags(std::string_view text) {
    uint8_t flags = text.empty() ? kNotBare : 0;
    for (const char c : text)
        flags |= kByteFlags[static_cast<unsigned char>(c)];
    return flags;
}

// Text that holds no byte above ASCII is valid UTF-8 without a further look.
bool valid_utf8(std::string_view text, uint8_t flags) {
    return (flags & kNonAscii) == 0 || is_valid_utf8(text);
}

void append_basic_string(std::string& out, std::string_view text) {
    out += '"';
    out += escape_text(text, EscapeStyle::TomlBasic);
    out += '"';
}

// A key bare where it may be, else quoted.
void append_key(std::string& out, std::string_view key, uint8_t flags) {
    if ((flags & kNotBare) == 0)
        out += key;
    else
        append_basic_string(out, key);
}

// A literal string where possible, a multi-line one for a text with line breaks, else a basic
// string.
void append_string(std::string& out, std::string_view text, uint8_t flags) {
    if ((flags & kNotLiteral) == 0) {
        out += '\'';
        out += text;
        out += '\'';
        return;
    }
    if (flags & kLineFeed) {
        // A line break right after the opening quotes is not part of the value, so one is always
        // written and a value that starts with a line break keeps it. A quote just before the
        // closing quotes would run into them.
        if ((flags & kNotMultiLiteral) == 0 && text.find("'''") == std::string_view::npos &&
            text.back() != '\'') {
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

// Writes in one pass and checks as it goes: an options map of thousands is walked once, not once
// to check and once to write. The first fault ends the writing; what was written is dropped.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) { out_.clear(); }

    Result<void> document(const TomlTable& root) {
        if (!table(root, ""))
            return io_error_with_message(ErrorKind::InvalidData, fault_);
        return {};
    }

  private:
    bool fail(const char* fault) {
        fault_ = fault;
        return false;
    }

    bool key(std::string_view key) {
        const uint8_t flags = text_flags(key);
        if (!valid_utf8(key, flags))
            return fail("key is not valid UTF-8");
        append_key(out_, key, flags);
        return true;
    }

    bool text(std::string_view text) {
        const uint8_t flags = text_flags(text);
        if (!valid_utf8(text, flags))
            return fail("text is not valid UTF-8");
        append_string(out_, text, flags);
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

    bool string_table(const StringMap& map, const std::string& header) {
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

    std::string& out_;
    const char* fault_ = "";
};

}  // namespace

void append_toml_key(std::string& out, std::string_view key) {
    append_key(out, key, text_flags(key));
}

void append_toml_string(std::string& out, std::string_view text) {
    append_string(out, text, text_flags(text));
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

Result<void> write_toml(const TomlTable& root, std::string& out) {
    return Writer(out).document(root);
}

Result<std::string> write_toml(const TomlTable& root) {
    std::string out;
    out.reserve(128);
    if (auto written = write_toml(root, out); !written)
        return std::move(written).error();
    return out;
}

}  // namespace qel_common::config
