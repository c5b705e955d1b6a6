#include "qel_common/src/toml/toml_reading.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace qel_common::config {

namespace {

constexpr std::string_view kNonAscii = "Non-ASCII character outside a string or comment";

// toml++ 3.3.0 reaches __builtin_unreachable() (undefined behaviour) when it asks whether a
// non-ASCII character outside a string or comment is white space and the character lies in
// U+00A1-U+0499, U+2D3E-U+3137 or U+FB06-U+FEFE other than the real spaces there, as in "a = 1"
// followed by U+02DA. TOML allows non-ASCII text only inside strings and comments, so such a file
// is not a record anyway: this pass finds the first non-ASCII byte outside them, and the file is
// refused before the library sees it.
//
// Where a string begins follows the library: a quote opens one only where a key or a value
// begins. Inside a bare value word (up to white space , ] } #) a quote is part of the word, as in
// 1"x or 3["x", and inside a bare key (A-Z a-z 0-9 _ -) every other character ends the key.
// Inside strings the library asks only about the character behind a backslash; the one valid text
// refused for it is a multi-line string whose line-ending backslash is followed, after the line
// break, by a non-ASCII character, on which the library itself would go wrong.
//
// The same pass refuses a table header whose key does not begin with a character that can begin
// one ("[" then a line break, "[!]", "[.]", "[[ #"): the library's key reader asserts that it is
// called on such a character, which in a build without assertions is undefined behaviour. A header
// with nothing before its "]" or its end the library refuses itself.
class OutsideStringsScan {
  public:
    explicit OutsideStringsScan(std::string_view text) : text_(text) {}

    struct Fault {
        size_t at;
        std::string_view what;
    };

    // The first byte that the library must not see: non-ASCII outside strings and comments, or
    // what follows the opening of a table header where its key should begin.
    std::optional<Fault> first_fault() {
        for (i_ = 0; i_ < text_.size(); ++i_) {
            const char c = text_[i_];
            if (in_string_) {
                if (!scan_string(c))
                    return Fault{i_, kNonAscii};
            } else if (in_comment_) {
                if (c == '\n')
                    end_line();
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                return Fault{i_, kNonAscii};
            } else if (!scan_plain(c)) {
                return Fault{i_, "Table header without a key"};
            }
        }
        return std::nullopt;
    }

  private:
    enum class Word { None, Key, Value };

    static bool is_key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    }
    static bool ends_value_word(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' ||
               c == '}' || c == '#';
    }
    bool starts(std::string_view what) const { return text_.substr(i_).starts_with(what); }
    char container() const { return open_.empty() ? '\0' : open_.back(); }

    void end_line() {
        in_comment_ = false;
        token_start_ = true;
        if (open_.empty())
            in_value_ = false;
    }

    // False, with i_ on the byte, where a table header's key should begin and cannot.
    bool scan_plain(char c) {
        if (word_ == Word::Value && !ends_value_word(c))
            return true;
        if (word_ == Word::Key && is_key_char(c))
            return true;
        word_ = Word::None;
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
                return true;
            case '\n':
                end_line();
                return true;
            case '#':
                in_comment_ = true;
                return true;
            case '=':
                token_start_ = !in_value_;
                in_value_ = true;
                return true;
            case '.':
                token_start_ = !in_value_;
                if (in_value_)
                    word_ = Word::Value;
                return true;
            case ',':
                token_start_ = !open_.empty();
                in_value_ = container() == '[';
                return true;
            case '[':
                if (token_start_ && in_value_) {
                    open_.push_back('[');
                } else if (token_start_ && open_.empty() && !in_value_) {
                    return header_key_can_begin();
                } else {
                    token_start_ = false;
                    word_ = Word::Value;
                }
                return true;
            case '{':
                if (token_start_ && in_value_) {
                    open_.push_back('{');
                    in_value_ = false;
                } else {
                    token_start_ = false;
                    word_ = Word::Value;
                }
                return true;
            case ']':
            case '}':
                if (container() == (c == ']' ? '[' : '{')) {
                    open_.pop_back();
                    in_value_ = true;
                }
                token_start_ = false;
                return true;
            case '"':
            case '\'':
                if (token_start_) {
                    open_string(c);
                } else {
                    word_ = Word::Value;  // not TOML; read on as the library would
                }
                return true;
            default:
                token_start_ = false;
                word_ = in_value_ || !is_key_char(c) ? Word::Value : Word::Key;
                return true;
        }
    }

    // At the "[" that opens a table header ("[" or "[["): after blanks, the library reads a key
    // unless the header ends there. The keys that follow are scanned as any others.
    bool header_key_can_begin() {
        if (starts("[["))
            ++i_;
        size_t next = i_ + 1;
        while (next < text_.size() && (text_[next] == ' ' || text_[next] == '\t'))
            ++next;
        if (next == text_.size())
            return true;
        const char c = text_[next];
        // A non-ASCII byte is left to the pass, which refuses it as such.
        if (is_key_char(c) || c == '"' || c == '\'' || c == ']' ||
            static_cast<unsigned char>(c) >= 0x80) {
            return true;
        }
        i_ = next;
        return false;
    }

    void open_string(char quote) {
        in_string_ = true;
        quote_ = quote;
        multi_line_ = starts(quote == '"' ? "\"\"\"" : "'''");
        if (multi_line_)
            i_ += 2;
        token_start_ = false;  // what follows a string is not the start of another
    }

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    bool non_ascii_at(size_t at) const {
        return at < text_.size() && static_cast<unsigned char>(text_[at]) >= 0x80;
    }

    // False, with i_ on the byte, where the library would ask whether a non-ASCII character is
    // white space inside a string: right behind a backslash (no escape begins so), and, in a
    // multi-line string, as the first character after a line-ending backslash and its white space.
    bool scan_string(char c) {
        if (c == '\\' && quote_ == '"') {
            ++i_;
            if (non_ascii_at(i_))
                return false;
            if (multi_line_ && i_ < text_.size() && is_space(text_[i_])) {
                while (i_ < text_.size() && is_space(text_[i_]))
                    ++i_;
                if (non_ascii_at(i_))
                    return false;
                --i_;  // the loop moves on to the first character after the white space
            }
        } else if (!multi_line_ && (c == quote_ || c == '\n')) {
            in_string_ = false;
            if (c == '\n')
                end_line();
        } else if (multi_line_ && starts(quote_ == '"' ? "\"\"\"" : "'''")) {
            // Three quotes close it; up to two more right behind them are content.
            size_t run = 3;
            while (run < 5 && i_ + run < text_.size() && text_[i_ + run] == quote_)
                ++run;
            i_ += run - 1;
            in_string_ = false;
        }
        return true;
    }

    std::string_view text_;
    size_t i_ = 0;
    bool in_string_ = false;
    bool in_comment_ = false;
    bool multi_line_ = false;
    char quote_ = '"';
    bool token_start_ = true;  // where a key or a value may begin
    bool in_value_ = false;    // after the "=" of a key-value pair, or inside an array
    Word word_ = Word::None;
    std::string open_;  // the arrays and inline tables open here, innermost last
};

}  // namespace

Result<toml::table> parse_toml_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    if (const auto fault = OutsideStringsScan(text).first_fault()) {
        const std::string_view before = text.substr(0, fault->at);
        const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
        const size_t line_start = before.rfind('\n');
        const size_t column =
            fault->at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        return io_error_with_message(ErrorKind::InvalidData,
                                     std::string(fault->what) + " at line " + std::to_string(line) +
                                         " column " + std::to_string(column));
    }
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
template <typename MapType, typename Get>
MapType uniform_map_or_empty(const toml::node* node, Get get) {
    MapType map;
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

StringMap string_map_or_empty(const toml::node* node) {
    return uniform_map_or_empty<StringMap>(node, [](const toml::node& n) { return n.as_string(); });
}

std::map<std::string, bool> bool_map_or_empty(const toml::node* node) {
    return uniform_map_or_empty<std::map<std::string, bool>>(
        node, [](const toml::node& n) { return n.as_boolean(); });
}

}  // namespace qel_common::config
