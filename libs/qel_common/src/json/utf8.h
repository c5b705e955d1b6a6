#pragma once
// UTF-8 validation of untrusted bytes: overlong forms, surrogate code points and values above
// U+10FFFF are rejected, as every reader of this code base treats such text as malformed.

#include <string_view>

namespace qel_common::json {

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Number of Unicode scalar values in text that is already known to be valid UTF-8.
std::size_t utf8_length(std::string_view text);

// Decodes the first scalar value of valid, non-empty UTF-8 text.
char32_t utf8_first_scalar(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t scalar);

}  // namespace qel_common::json
