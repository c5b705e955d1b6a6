/*
 * Checks, counts, decodes and builds UTF-8 text. is_valid_utf8 is the gate for the two readers
 * after it: utf8_length and utf8_first_scalar test nothing and give right results just for text
 * that has passed it. append_utf8 goes the other way, from a scalar value to one to four bytes,
 * and leaves the range of its argument to the caller.
 */
#include "qel_common/src/json/utf8.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace qel_common::json {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Messages are mostly ASCII: check eight bytes at a time for a set high bit.
        while (end - p >= 8) {
            std::uint64_t word;
            // memcpy reads the word at any alignment, and the mask gives the same answer in either
            // byte order.
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ULL) {
                break;
            }
            p += 8;
        }
        if (p >= end) {
            break;
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::ptrdiff_t left = end - p;
        // C0 and C1 are left out because they could start only overlong forms; they end in the
        // final rejection, as do stray continuation bytes and F5 to FF.
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || (p[1] & 0xC0) != 0x80) {
                return false;
            }
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // The length test must stay first: it keeps a sequence cut off at the end from being
            // read past it.
            if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) {
                return false;
            }
            if (c == 0xE0 && p[1] < 0xA0) {
                return false;  // overlong
            }
            // ED A0 80 would decode to U+D800, the first surrogate.
            if (c == 0xED && p[1] >= 0xA0) {
                return false;  // UTF-16 surrogate
            }
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (p[3] & 0xC0) != 0x80) {
                return false;
            }
            if (c == 0xF0 && p[1] < 0x90) {
                return false;  // overlong
            }
            if (c == 0xF4 && p[1] >= 0x90) {
                return false;  // above U+10FFFF
            }
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        // Continuation bytes have the form 10xxxxxx, so only lead bytes count: C3 A9 adds one.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

char32_t utf8_first_scalar(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char c = p[0];
    if (c < 0x80) {
        return c;
    }
    // The lead byte alone picks the length. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (c < 0xE0) {
        return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    }
    if (c < 0xF0) {
        return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
    return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC: its top 4 bits, then 6, then 6.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace qel_common::json
