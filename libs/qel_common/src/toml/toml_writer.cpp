#include "qel_common/src/toml/toml_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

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

// Nearly every entry of a map of texts is plain ASCII (option names, numbers, host names): it is
// looked at eight bytes at a time, and only an entry with some other byte is classified byte by
// byte. Each test below gives the high bit of a byte outside the set it names, and may mark a
// few bytes after such a byte as well; only whether a word has any mark is asked.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Bytes outside [A-Za-z0-9_-].
constexpr uint64_t outside_bare(uint64_t word) {
    if (word & kHighBits)
        return kHighBits;
    // With every byte below 0x80, adding a constant below 0x80 carries into no other byte: a
    // byte's high bit then tells whether it reached a bound.
    const uint64_t folded = word | (kOnes * 0x20);  // upper case onto lower case
    const uint64_t letter = (folded + kOnes * (0x80 - 'a')) & ~(folded + kOnes * (0x7F - 'z'));
    const uint64_t digit = (word + kOnes * (0x80 - '0')) & ~(word + kOnes * (0x7F - '9'));
    const uint64_t underscore = ~((word ^ (kOnes * '_')) + kOnes * 0x7F);
    const uint64_t dash = ~((word ^ (kOnes * '-')) + kOnes * 0x7F);
    return ~(letter | digit | underscore | dash) & kHighBits;
}

// Bytes outside [0x20, 0x7E] and quotes: a tab, which a literal string may hold, is left to the
// table.
constexpr uint64_t outside_literal(uint64_t word) {
    const uint64_t below_space = (word - kOnes * 0x20) & ~word;
    const uint64_t del = word + kOnes;  // carries only out of bytes that are marked already
    const uint64_t quote_gone = word ^ (kOnes * '\'');
    const uint64_t quote = (quote_gone - kOnes) & ~quote_gone;
    return (word | below_space | del | quote) & kHighBits;
}

// Copies a text to `to`, which has room for a word more than the text, a word at a time, and
// tells whether every byte of it is in the test's set; the copy is of no use when not. A last
// word that would run past the text's end overlaps the one before it instead. The empty text is
// left to the byte-wise look, as it is no bare key.
template <uint64_t (*outside)(uint64_t)>
bool copy_if_within(std::string_view text, char* to) {
    const size_t size = text.size();
    if (size < 8) {
        uint64_t word = kOnes * 'a';
        std::memcpy(&word, text.data(), size);
        std::memcpy(to, &word, sizeof word);
        return size != 0 && outside(word) == 0;
    }
    for (size_t at = 0; at < size; at += 8) {
        const size_t from = std::min(at, size - 8);
        uint64_t word;
        std::memcpy(&word, text.data() + from, sizeof word);
        if (outside(word))
            return false;
        std::memcpy(to + from, &word, sizeof word);
    }
    return true;
}

// Text that holds no byte above ASCII is valid UTF-8 without a further look.
bool valid_utf8(std::string_view text, uint8_t flags) {
    return (flags & kNonAscii) == 0 || is_valid_utf8(text);
}

// The end of a text that grows by many small pieces. The string is kept longer than what is
// written, so that a piece is copied in after one comparison rather than through a call that
// checks and sets the string's size; it is cut to what was written when the output ends. What
// was put past that end (an entry copied in on trial, the text of a failed write) is cleared
// first: a record's text may hold secrets, and its owner wipes only the text it is given.
class Output {
  public:
    explicit Output(std::string& text) : text_(text), size_(text.size()), touched_(size_) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() {
        if (touched_ > size_)
            std::memset(text_.data() + size_, 0, touched_ - size_);
        text_.resize(size_);
    }

    bool empty() const { return size_ == 0; }

    Output& operator+=(char c) {
        *room(1) = c;
        ++size_;
        return *this;
    }

    Output& operator+=(std::string_view piece) {
        std::memcpy(room(piece.size()), piece.data(), piece.size());
        size_ += piece.size();
        return *this;
    }

    void append(size_t count, char c) {
        std::memset(room(count), c, count);
        size_ += count;
    }

    // Whether `count` bytes more fit in the string's memory as it is.
    bool fits(size_t count) const { return size_ + count <= text_.capacity(); }

    // Where the next `count` bytes go; written() then takes them in. The string stays in its
    // memory while the bytes fit there: moved, it would give back memory that holds what was
    // written, which the owner's wipe never reaches.
    char* room(size_t count) {
        if (text_.size() - size_ < count) {
            const size_t needed = size_ + count;
            const size_t grown = std::max({needed, text_.size() * 2, size_t{256}});
            text_.resize(std::min(grown, std::max(needed, text_.capacity())));
        }
        touched_ = std::max(touched_, size_ + count);
        return text_.data() + size_;
    }

    void written(size_t count) { size_ += count; }

  private:
    std::string& text_;
    size_t size_;
    size_t touched_;  // the end of what may have been written
};

void append_basic_string(Output& out, std::string_view text) {
    out += '"';
    out += escape_text(text, EscapeStyle::TomlBasic);
    out += '"';
}

// A key bare where it may be, else quoted.
void append_key(Output& out, std::string_view key, uint8_t flags) {
    if ((flags & kNotBare) == 0)
        out += key;
    else
        append_basic_string(out, key);
}

// A literal string where possible, a multi-line one for a text with line breaks, else a basic
// string.
void append_string(Output& out, std::string_view text, uint8_t flags) {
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
    explicit Writer(std::string& out) : out_((out.clear(), out)) {}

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
        const size_t inner = static_cast<size_t>(depth + 1) * 4;
        out_ += "[\n";
        for (const TomlValue& element : array) {
            out_.append(inner, ' ');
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
            if (!text_entry(name, value))
                return false;
        }
        return true;
    }

    // name = 'value' for the bare name and literal value of nearly every entry, checked as it
    // is copied in.
    bool text_entry(std::string_view name, std::string_view value) {
        constexpr std::string_view kBetween = " = '";
        constexpr std::string_view kAfter = "'\n";
        const size_t size = name.size() + kBetween.size() + value.size() + kAfter.size();
        // The word copied ahead may not be what moves a string that holds the entry itself.
        if (!out_.fits(size) || out_.fits(size + 8)) {
            char* at = out_.room(size + 8);
            char* value_at = at + name.size() + kBetween.size();
            if (copy_if_within<outside_bare>(name, at) &&
                copy_if_within<outside_literal>(value, value_at)) {
                std::memcpy(at + name.size(), kBetween.data(), kBetween.size());
                std::memcpy(value_at + value.size(), kAfter.data(), kAfter.size());
                out_.written(size);
                return true;
            }
        }
        if (!key(name))
            return false;
        out_ += " = ";
        if (!text(value))
            return false;
        out_ += '\n';
        return true;
    }

    Output out_;
    const char* fault_ = "";
};

}  // namespace

void append_toml_key(std::string& out, std::string_view key) {
    Output end(out);
    append_key(end, key, text_flags(key));
}

void append_toml_string(std::string& out, std::string_view text) {
    Output end(out);
    append_string(end, text, text_flags(text));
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
