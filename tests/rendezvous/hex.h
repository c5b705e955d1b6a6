/*
 * Converts between byte vectors and hexadecimal text for tests. The parser takes either letter
 * case and skips other characters, while the formatter writes upper-case pairs joined by single
 * spaces, so parsing its output gives the same bytes back.
 */
#pragma once
// Byte strings written as hexadecimal pairs, spaces ignored: "A2 01 02 08 03".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

inline std::vector<uint8_t> hex_bytes(std::string_view text) {
    std::vector<uint8_t> out;
    // Holds a pair's first digit, or -1 when none is waiting. Skipped characters don't break a
    // pair, so "A 2" is 0xA2 too.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string hex_text(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace korvel::testing
