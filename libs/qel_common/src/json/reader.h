#pragma once
// A strict pull reader over JSON text, written here rather than taken from a library because the
// message rules work at the token level: members in either order with the content held whole,
// duplicates seen (DOM libraries merge them), "-0" and any fraction or exponent never an
// integer, lone surrogates rejected in every text that is read, and nesting counted only for
// values that are read. A value that is skipped is checked for well-formedness without
// recursion, at any depth; the library parsers at hand recurse and crash on deep input.
//
// Holding a value accepts what skipping it accepts (up to the nesting limit), so that a member
// nobody reads is judged the same in either member order: a lone surrogate is held as a mark on
// its text or name, which rejects once something reads it, and a number beyond the double range
// is held as an infinity, which only a float field looks at.
//
// The text must be valid UTF-8 (see utf8.h); the reader checks only the JSON grammar. Every
// operation returns false (or -1) on malformed or unexpected input; the reader is then in an
// unspecified position and the caller abandons the value.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "qel_common/src/json/buffered_value.h"
#include "qel_common/src/json/number.h"

namespace qel_common::json {

// Arrays and objects that are read (not skipped) nest at most this deep, the outermost bracket
// counting as level 1.
inline constexpr int kMaxReadDepth = 127;

enum class ValueKind : std::uint8_t { Invalid, Null, Bool, Number, String, Array, Object };

namespace detail {
constexpr std::array<ValueKind, 256> make_value_kind_table() {
    std::array<ValueKind, 256> t{};
    for (auto& k : t) {
        k = ValueKind::Invalid;
    }
    t['n'] = ValueKind::Null;
    t['t'] = ValueKind::Bool;
    t['f'] = ValueKind::Bool;
    t['-'] = ValueKind::Number;
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = ValueKind::Number;
    }
    t['"'] = ValueKind::String;
    t['['] = ValueKind::Array;
    t['{'] = ValueKind::Object;
    return t;
}
constexpr std::array<bool, 256> make_string_stop_table() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) {
        t[c] = true;
    }
    t['"'] = true;
    t['\\'] = true;
    return t;
}
// Per byte: what the first byte of a value says about its kind.
inline constexpr std::array<ValueKind, 256> kValueKindOf = make_value_kind_table();
// Per byte: true for the bytes that end the fast scan of a string: quote, backslash, controls.
inline constexpr std::array<bool, 256> kStringStop = make_string_stop_table();
inline bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
}  // namespace detail

class JsonReader {
  public:
    // The reader is a value source for the shape readers (shape.h): values come from the text.
    static constexpr bool from_buffer = false;
    struct ArrayCursor {
        bool first = true;
    };
    struct ObjectCursor {
        bool first = true;
    };
    struct Mark {
        const char* pos;
        int depth;
    };

    explicit JsonReader(std::string_view text, int max_depth = kMaxReadDepth)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          max_depth_(max_depth) {}

    // The kind of the next value, judged by its first byte, without consuming it.
    ValueKind peek() {
        skip_ws();
        if (p_ == end_) {
            return ValueKind::Invalid;
        }
        return detail::kValueKindOf[static_cast<unsigned char>(*p_)];
    }

    bool read_null() {
        skip_ws();
        return literal("null", 4);
    }

    bool read_bool(bool& out) {
        skip_ws();
        if (p_ != end_ && *p_ == 't') {
            out = true;
            return literal("true", 4);
        }
        out = false;
        return literal("false", 5);
    }

    bool read_number(JsonNumber& out);

    // A string value, escapes resolved.
    bool read_string(std::string& out) {
        std::string_view plain;
        int r = open_string(plain);
        if (r < 0) {
            return false;
        }
        out.assign(plain);
        return r == 0 || finish_escaped_string(out);
    }

    // A string value as a view: into the text when it holds no escape, otherwise into a scratch
    // buffer of the reader that the next string view overwrites.
    bool read_string_view(std::string_view& out) {
        int r = open_string(out);
        if (r <= 0) {
            return r == 0;
        }
        scratch_.assign(out);
        if (!finish_escaped_string(scratch_)) {
            return false;
        }
        out = scratch_;
        return true;
    }

    bool begin_array(ArrayCursor& cursor) {
        cursor.first = true;
        return open('[');
    }

    // 1 when another element follows (the reader stands at it), 0 at the closing bracket (which
    // is consumed), -1 on malformed text.
    int next_element(ArrayCursor& cursor) {
        skip_ws();
        if (p_ == end_) {
            return -1;
        }
        // A "]" right after a "," is caught by the caller: it is no value.
        if (*p_ == ']') {
            ++p_;
            --depth_;
            return 0;
        }
        if (cursor.first) {
            cursor.first = false;
            return 1;
        }
        if (*p_ == ',') {
            ++p_;
            return 1;
        }
        return -1;
    }

    bool begin_object(ObjectCursor& cursor) {
        cursor.first = true;
        return open('{');
    }

    // 1 with the next member's name (escapes resolved; valid until the next string view) when a
    // member follows, the reader standing at its value; 0 at the closing brace, -1 otherwise.
    int next_key(ObjectCursor& cursor, std::string_view& key) {
        const int r = open_member(cursor);
        if (r != 1) {
            return r;
        }
        return read_string_view(key) && member_colon() ? 1 : -1;
    }

    // Consumes one well-formed value of any kind and depth, without recursion.
    bool skip();

    // Reads the next value whole into memory, keeping the nesting limit.
    bool hold(BufferedJsonValue& out);

    // True when only whitespace is left.
    bool at_end() {
        skip_ws();
        return p_ == end_;
    }

    Mark mark() const { return {p_, depth_}; }
    void reset(Mark m) {
        p_ = m.pos;
        depth_ = m.depth;
    }
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    int depth() const { return depth_; }

  private:
    void skip_ws() {
        while (p_ != end_ && detail::is_ws(*p_)) {
            ++p_;
        }
    }

    bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) {
            return false;
        }
        p_ += n;
        return true;
    }

    bool open(char bracket) {
        skip_ws();
        if (p_ == end_ || *p_ != bracket || depth_ >= max_depth_) {
            return false;
        }
        ++p_;
        ++depth_;
        return true;
    }

    // The first byte at or after p that is a quote, a backslash or a control byte, or end_.
    // Eight bytes at a time: a word holds such a byte when one of its bytes is below 0x20 or
    // equals 0x22 or 0x5C; the lowest flagged byte is exact (borrows only flag higher ones).
    const char* scan_plain(const char* p) const {
        static_assert(std::endian::native == std::endian::little, "the lowest byte is the first");
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        while (end_ - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            std::uint64_t quote = w ^ (ones * '"');
            std::uint64_t backslash = w ^ (ones * '\\');
            std::uint64_t flags = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                                  ((backslash - ones) & ~backslash);
            flags &= highs;
            if (flags) {
                return p + (std::countr_zero(flags) >> 3);
            }
            p += 8;
        }
        while (p != end_ && !detail::kStringStop[static_cast<unsigned char>(*p)]) {
            ++p;
        }
        return p;
    }

    // Reads the opening quote and the run of plain bytes after it into `plain`: 0 when that is
    // the whole string (its closing quote consumed), 1 when the reader stands at an escape or a
    // fault inside it, -1 when no string starts here.
    int open_string(std::string_view& plain) {
        skip_ws();
        if (p_ == end_ || *p_ != '"') {
            return -1;
        }
        const char* start = ++p_;
        const char* stop = scan_plain(start);
        plain = std::string_view(start, static_cast<std::size_t>(stop - start));
        p_ = stop;
        if (stop < end_ && *stop == '"') {
            ++p_;
            return 0;
        }
        return 1;
    }

    // 1 when a member name follows (the reader standing at it), 0 at the closing brace (which
    // is consumed), -1 on malformed text.
    int open_member(ObjectCursor& cursor) {
        skip_ws();
        if (p_ == end_) {
            return -1;
        }
        if (cursor.first) {
            cursor.first = false;
            if (*p_ == '}') {
                ++p_;
                --depth_;
                return 0;
            }
        } else if (*p_ == ',') {
            ++p_;
        } else if (*p_ == '}') {
            ++p_;
            --depth_;
            return 0;
        } else {
            return -1;
        }
        return 1;
    }
    bool member_colon() {
        skip_ws();
        if (p_ == end_ || *p_ != ':') {
            return false;
        }
        ++p_;
        return true;
    }

    // A string for a held value: a lone surrogate becomes U+FFFD and sets `lone` instead of
    // rejecting the text.
    bool read_held_string(std::string& out, bool& lone);

    // Continues a string whose plain start is already in out; p_ stands at a backslash, a
    // control byte or the end of the text. With `lone` given, lone surrogates are marked there
    // instead of rejected.
    bool finish_escaped_string(std::string& out, bool* lone = nullptr);
    bool read_escape(std::string& out, bool* lone);
    bool skip_string();
    bool skip_number();

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 0;
    int max_depth_;
    std::string scratch_;
};

}  // namespace qel_common::json
