#pragma once
// A compact JSON writer: no whitespace anywhere, integers in plain decimal, and in strings only
// the quotation mark, the backslash and the control bytes escaped ("/", 0x7F and well-formed
// non-ASCII text are copied unchanged). Peers compare message texts byte for byte, so this form is
// fixed. A string that is not UTF-8 (an operating system's bytes: a path, a name) would make a
// frame that every peer refuses whole, so each maximal invalid part of it is written as U+FFFD,
// as the Unicode standard's "substitution of maximal subparts" and the WHATWG decoder do.

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel_common/src/json/reader.h"
#include "qel_common/src/utf8.h"

namespace qel_common::json {

namespace detail {
constexpr std::array<bool, 256> make_ascii_string_stop_table() {
    std::array<bool, 256> t = make_string_stop_table();
    for (int c = 0x80; c < 0x100; ++c) {
        t[c] = true;
    }
    return t;
}
// Per byte: true for the bytes that end the writer's ASCII run: those to escape and non-ASCII.
inline constexpr std::array<bool, 256> kAsciiStringStop = make_ascii_string_stop_table();
}  // namespace detail

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void raw(std::string_view text) { out_.append(text); }
    void raw(char c) { out_.push_back(c); }

    void null() { out_.append("null", 4); }
    void boolean(bool b) {
        if (b) {
            out_.append("true", 4);
        } else {
            out_.append("false", 5);
        }
    }
    template <typename Int>
    void integer(Int v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    // A JSON string with its quotes. Most strings hold nothing to escape and are ASCII: they are
    // scanned and copied whole; the rest, from the first byte that needs a look, goes out of line.
    void string(std::string_view text) {
        out_.push_back('"');
        const char* p = text.data();
        const char* end = p + text.size();
        while (p != end && !detail::kAsciiStringStop[static_cast<unsigned char>(*p)]) {
            ++p;
        }
        if (p == end) {
            out_.append(text);
        } else {
            string_from(text, static_cast<size_t>(p - text.data()));
        }
        out_.push_back('"');
    }

    // Bytes as an array of numbers 0 to 255.
    void bytes(std::span<const std::uint8_t> data);

    std::string& buffer() { return out_; }

  private:
    void escape(unsigned char c);
    // The string's text, the bytes before `pos` plain ASCII: quote, backslash and control bytes
    // escaped, well-formed non-ASCII sequences copied, each maximal invalid part written as U+FFFD.
    void string_from(std::string_view text, size_t pos);

    std::string& out_;
};

}  // namespace qel_common::json
