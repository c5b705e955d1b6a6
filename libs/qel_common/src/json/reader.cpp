#include "qel_common/src/json/reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "qel_common/src/utf8.h"

namespace qel_common::json {

namespace {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte that a one-letter escape stands for, or 0 for a letter that is no escape.
char simple_escape(char letter) {
    switch (letter) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// Four hexadecimal digits at p (which must have four bytes left).
int read_hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(p[i]);
        if (h < 0) {
            return -1;
        }
        v = (v << 4) | h;
    }
    return v;
}

// from_chars reports a value beyond the double range as out of range without telling which
// side: decide from the decimal exponent of the first significant digit. Overflow is an
// infinity of the number's sign, underflow a zero of it.
bool is_overflow(const char* start, const char* end) {
    const char* p = start;
    if (*p == '-')
        ++p;
    long long magnitude = 0;  // decimal position of the first significant digit
    bool seen_digit = false;
    long long int_digits = 0;
    while (p < end && is_digit(*p)) {
        if (seen_digit || *p != '0') {
            seen_digit = true;
            ++int_digits;
        }
        ++p;
    }
    if (seen_digit) {
        magnitude = int_digits;
    } else if (p < end && *p == '.') {
        ++p;
        long long zeros = 0;
        while (p < end && *p == '0') {
            ++zeros;
            ++p;
        }
        magnitude = -zeros;
    }
    while (p < end && *p != 'e' && *p != 'E')
        ++p;
    long long exponent = 0;
    if (p < end) {
        ++p;
        bool neg = false;
        if (*p == '+' || *p == '-') {
            neg = *p == '-';
            ++p;
        }
        while (p < end && is_digit(*p)) {
            if (exponent < 1000000)
                exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (neg)
            exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

}  // namespace

bool JsonReader::read_number(JsonNumber& out) {
    skip_ws();
    const char* start = p_;
    const char* p = p_;
    bool negative = false;
    if (p != end_ && *p == '-') {
        negative = true;
        ++p;
    }
    if (p == end_ || !is_digit(*p)) {
        return false;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    if (*p == '0') {
        ++p;
    } else {
        while (p != end_ && is_digit(*p)) {
            unsigned digit = static_cast<unsigned>(*p - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            } else {
                value = value * 10 + digit;
            }
            ++p;
        }
    }
    bool is_float = false;
    if (p != end_ && *p == '.') {
        ++p;
        if (p == end_ || !is_digit(*p)) {
            return false;
        }
        while (p != end_ && is_digit(*p))
            ++p;
        is_float = true;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end_ && (*p == '+' || *p == '-'))
            ++p;
        if (p == end_ || !is_digit(*p)) {
            return false;
        }
        while (p != end_ && is_digit(*p))
            ++p;
        is_float = true;
    }
    p_ = p;
    if (!is_float && !overflow) {
        if (!negative) {
            out = JsonNumber::unsigned_integer(value);
            return true;
        }
        if (value != 0 && value <= 9223372036854775808ULL) {
            out = JsonNumber::negative_integer(static_cast<std::int64_t>(0 - value));
            return true;
        }
        if (value == 0) {
            out = JsonNumber::floating(-0.0);
            return true;
        }
    }
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(start, p, d);
    if (ec == std::errc::result_out_of_range) {
        // Well-formed, so it is read as skipping would accept it: an integer or text field
        // rejects it and a lenient field gives its default either way; only a float field
        // tells an infinity, which no JSON text can write otherwise, from a number.
        const double limit = is_overflow(start, p) ? std::numeric_limits<double>::infinity() : 0.0;
        d = negative ? -limit : limit;
    } else if (ec != std::errc() || ptr != p) {
        return false;
    }
    out = JsonNumber::floating(d);
    return true;
}

bool JsonReader::read_escape(std::string& out, bool* lone) {
    // p_ stands after the backslash.
    if (p_ == end_) {
        return false;
    }
    char c = *p_++;
    if (c != 'u') {
        char simple = simple_escape(c);
        if (simple == 0) {
            return false;
        }
        out.push_back(simple);
        return true;
    }
    if (end_ - p_ < 4) {
        return false;
    }
    int unit = read_hex4(p_);
    if (unit < 0) {
        return false;
    }
    p_ += 4;
    char32_t cp = static_cast<char32_t>(unit);
    // A surrogate without its partner is no text. Where a held value only keeps it, it is
    // marked; the escape after a lone leading surrogate is read on its own.
    const auto unpaired = [&] {
        if (lone == nullptr) {
            return false;
        }
        *lone = true;
        qel_common::append_utf8(out, 0xFFFD);
        return true;
    };
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return unpaired();  // a trailing surrogate without its leading one
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') {
            return unpaired();  // a leading surrogate without its trailing one
        }
        int low = read_hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) {
            return unpaired();
        }
        p_ += 6;
        cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
             (static_cast<char32_t>(low) - 0xDC00);
    }
    qel_common::append_utf8(out, cp);
    return true;
}

bool JsonReader::read_held_string(std::string& out, bool& lone) {
    std::string_view plain;
    const int r = open_string(plain);
    if (r < 0) {
        return false;
    }
    out.assign(plain);
    return r == 0 || finish_escaped_string(out, &lone);
}

bool JsonReader::finish_escaped_string(std::string& out, bool* lone) {
    for (;;) {
        if (p_ == end_) {
            return false;
        }
        char c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            ++p_;
            if (!read_escape(out, lone)) {
                return false;
            }
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
        const char* stop = scan_plain(p_);
        out.append(p_, stop);
        p_ = stop;
    }
}

bool JsonReader::skip_string() {
    // p_ stands at the opening quote. Any \u escape is well-formed here, paired or not: the
    // value is never read.
    ++p_;
    for (;;) {
        const char* stop = scan_plain(p_);
        if (stop == end_) {
            return false;
        }
        if (*stop == '"') {
            p_ = stop + 1;
            return true;
        }
        if (*stop != '\\') {
            return false;  // control byte
        }
        p_ = stop + 1;
        if (p_ == end_) {
            return false;
        }
        if (*p_ == 'u') {
            if (end_ - p_ < 5 || read_hex4(p_ + 1) < 0) {
                return false;
            }
            p_ += 5;
        } else if (simple_escape(*p_) != 0) {
            ++p_;
        } else {
            return false;
        }
    }
}

bool JsonReader::skip_number() {
    const char* p = p_;
    if (*p == '-')
        ++p;
    if (p == end_ || !is_digit(*p))
        return false;
    if (*p == '0') {
        ++p;
    } else {
        while (p != end_ && is_digit(*p))
            ++p;
    }
    if (p != end_ && *p == '.') {
        ++p;
        if (p == end_ || !is_digit(*p))
            return false;
        while (p != end_ && is_digit(*p))
            ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end_ && (*p == '+' || *p == '-'))
            ++p;
        if (p == end_ || !is_digit(*p))
            return false;
        while (p != end_ && is_digit(*p))
            ++p;
    }
    p_ = p;
    return true;
}

bool JsonReader::skip() {
    // One bit per open container (1 = object), so memory grows with the brackets that arrived
    // and the C++ stack not at all.
    // The first 64 levels live in a word of their own, so a shallow skip allocates nothing.
    std::uint64_t shallow = 0;
    std::vector<std::uint64_t> deeper;
    std::size_t depth = 0;
    auto word = [&](std::size_t level) -> std::uint64_t& {
        return level < 64 ? shallow : deeper[level / 64 - 1];
    };
    auto push = [&](bool object) {
        if (depth >= 64 && depth % 64 == 0 && depth / 64 > deeper.size()) {
            deeper.push_back(0);
        }
        std::uint64_t bit = std::uint64_t{1} << (depth % 64);
        if (object) {
            word(depth) |= bit;
        } else {
            word(depth) &= ~bit;
        }
        ++depth;
    };
    auto top_is_object = [&] { return (word(depth - 1) >> ((depth - 1) % 64)) & 1; };
    // Reads a member name and its colon; p_ stands at the name.
    auto member_name = [&] {
        skip_ws();
        if (p_ == end_ || *p_ != '"' || !skip_string())
            return false;
        skip_ws();
        if (p_ == end_ || *p_ != ':')
            return false;
        ++p_;
        return true;
    };

    for (;;) {
        // A value starts here.
        skip_ws();
        if (p_ == end_)
            return false;
        switch (*p_) {
            case '{':
                ++p_;
                skip_ws();
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    break;
                }
                push(true);
                if (!member_name())
                    return false;
                continue;
            case '[':
                ++p_;
                skip_ws();
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    break;
                }
                push(false);
                continue;
            case '"':
                if (!skip_string())
                    return false;
                break;
            case 't':
                if (!literal("true", 4))
                    return false;
                break;
            case 'f':
                if (!literal("false", 5))
                    return false;
                break;
            case 'n':
                if (!literal("null", 4))
                    return false;
                break;
            default:
                if (!skip_number())
                    return false;
                break;
        }
        // A value ended here: close containers until another value is due.
        for (;;) {
            if (depth == 0)
                return true;
            skip_ws();
            if (p_ == end_)
                return false;
            char c = *p_;
            if (c == ',') {
                ++p_;
                if (top_is_object() && !member_name())
                    return false;
                break;
            }
            if (c == (top_is_object() ? '}' : ']')) {
                ++p_;
                --depth;
                continue;
            }
            return false;
        }
    }
}

bool JsonReader::hold(BufferedJsonValue& out) {
    // Recursion is bounded by the nesting limit, which open() enforces.
    switch (peek()) {
        case ValueKind::Null:
            if (!read_null())
                return false;
            out = BufferedJsonValue::null();
            return true;
        case ValueKind::Bool: {
            bool b;
            if (!read_bool(b))
                return false;
            out = BufferedJsonValue::boolean(b);
            return true;
        }
        case ValueKind::Number: {
            JsonNumber n;
            if (!read_number(n))
                return false;
            out = BufferedJsonValue::number(n);
            return true;
        }
        case ValueKind::String: {
            std::string s;
            bool lone = false;
            if (!read_held_string(s, lone))
                return false;
            out = BufferedJsonValue::string(std::move(s), lone);
            return true;
        }
        case ValueKind::Array: {
            ArrayCursor cursor;
            if (!begin_array(cursor))
                return false;
            BufferedJsonValue::Array elements;
            int r;
            while ((r = next_element(cursor)) == 1) {
                elements.emplace_back();
                if (!hold(elements.back()))
                    return false;
            }
            if (r < 0)
                return false;
            out = BufferedJsonValue::array(std::move(elements));
            return true;
        }
        case ValueKind::Object: {
            ObjectCursor cursor;
            if (!begin_object(cursor))
                return false;
            BufferedJsonValue::Object members;
            int r;
            while ((r = open_member(cursor)) == 1) {
                BufferedJsonValue::Member& member = members.emplace_back();
                if (!read_held_string(member.key, member.key_has_lone_surrogate) ||
                    !member_colon() || !hold(member.value))
                    return false;
            }
            if (r < 0)
                return false;
            out = BufferedJsonValue::object(std::move(members));
            return true;
        }
        case ValueKind::Invalid:
            break;
    }
    return false;
}

}  // namespace qel_common::json
