#pragma once
// UTF-8 checks shared by the readers of files and messages: well-formed means no overlong forms,
// no surrogate code points and nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel_common {

namespace detail {
// Length of the sequence that starts with `lead`, or 0 when no sequence starts with it.
inline size_t utf8_lead_length(uint8_t lead) {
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
}  // namespace detail

// Length of the well-formed sequence at `i` (1 for ASCII), or 0 when none starts there. The second
// byte's range narrows to exclude overlong forms, surrogates and values above U+10FFFF.
// `invalid_len` receives the length of the longest prefix that could still have begun a
// well-formed sequence (at least 1), so that a run of bad bytes becomes one replacement character
// per maximal invalid part. Inline, because the JSON writer checks each non-ASCII sequence it
// copies.
inline size_t utf8_sequence_length(std::string_view s, size_t i, size_t& invalid_len) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    invalid_len = 1;
    const size_t len = detail::utf8_lead_length(lead);
    if (len <= 1)
        return len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead == 0xE0)
        lo = 0xA0;
    if (lead == 0xED)
        hi = 0x9F;
    if (lead == 0xF0)
        lo = 0x90;
    if (lead == 0xF4)
        hi = 0x8F;
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size())
            return 0;
        const uint8_t b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
            return 0;
        invalid_len = k + 1;
    }
    return len;
}

bool is_valid_utf8(std::string_view text);

// Decodes the code point that starts at `pos` of well-formed UTF-8 text and advances `pos`.
char32_t next_code_point(std::string_view text, size_t& pos);

// Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` (well-formed UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// The bytes as text, every invalid sequence (its longest invalid prefix) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values of well-formed UTF-8 text.
size_t utf8_char_count(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace qel_common
