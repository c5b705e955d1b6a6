#include "qel_common/src/utf8.h"

namespace qel_common {

namespace {

// Length of the sequence that starts with `lead`, or 0 when no sequence starts with it.
size_t sequence_length(uint8_t lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = s[i];
        const size_t len = sequence_length(lead);
        if (len == 0 || n - i < len)
            return false;
        if (len >= 2) {
            // The second byte's range narrows to exclude overlong forms, surrogates and values
            // above U+10FFFF.
            uint8_t lo = 0x80, hi = 0xBF;
            if (lead == 0xE0)
                lo = 0xA0;
            if (lead == 0xED)
                hi = 0x9F;
            if (lead == 0xF0)
                lo = 0x90;
            if (lead == 0xF4)
                hi = 0x8F;
            if (s[i + 1] < lo || s[i + 1] > hi)
                return false;
            for (size_t k = 2; k < len; ++k) {
                if ((s[i + k] & 0xC0) != 0x80)
                    return false;
            }
        }
        i += len;
    }
    return true;
}

char32_t next_code_point(std::string_view text, size_t& pos) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t lead = s[pos];
    const size_t len = sequence_length(lead);
    char32_t c = len == 1   ? lead
                 : len == 2 ? (lead & 0x1F)
                 : len == 3 ? (lead & 0x0F)
                            : (lead & 0x07);
    for (size_t k = 1; k < len; ++k)
        c = (c << 6) | (s[pos + k] & 0x3F);
    pos += len == 0 ? 1 : len;
    return c;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_unicode_whitespace(next_code_point(text, next)))
            break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        size_t probe = start;
        if (!is_unicode_whitespace(next_code_point(text, probe)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace qel_common
