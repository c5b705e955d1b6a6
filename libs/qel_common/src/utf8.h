#pragma once
// UTF-8 checks shared by the readers of files and messages: well-formed means no overlong forms,
// no surrogate code points and nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel_common {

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
