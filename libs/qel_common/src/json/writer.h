#pragma once
// A compact JSON writer: no whitespace anywhere, integers in plain decimal, and in strings only
// the quotation mark, the backslash and the control bytes escaped ("/", 0x7F and non-ASCII
// bytes are copied unchanged). Peers compare message texts byte for byte, so this form is fixed.

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel_common/src/json/reader.h"

namespace qel_common::json {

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

    // A JSON string with its quotes.
    void string(std::string_view text) {
        out_.push_back('"');
        const char* p = text.data();
        const char* end = p + text.size();
        const char* run = p;
        while (p != end) {
            if (detail::kStringStop[static_cast<unsigned char>(*p)]) {
                out_.append(run, p);
                escape(static_cast<unsigned char>(*p));
                run = ++p;
            } else {
                ++p;
            }
        }
        out_.append(run, end);
        out_.push_back('"');
    }

    // Bytes as an array of numbers 0 to 255.
    void bytes(std::span<const std::uint8_t> data);

    std::string& buffer() { return out_; }

  private:
    void escape(unsigned char c);

    std::string& out_;
};

}  // namespace qel_common::json
