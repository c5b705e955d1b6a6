#pragma once
// Random texts over a fixed alphabet: salts and one-time passwords.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel_common::config {

// The digits 2 to 9 and the lower-case letters without "l" and "o", which read alike.
inline constexpr std::string_view PASSWORD_CHARS = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view DIGIT_CHARS = "0123456789";

// `length` characters, each chosen by a 64-bit value of a cryptographically strong generator
// taken modulo the alphabet's size.
std::string random_text(size_t length, std::string_view alphabet);

}  // namespace qel_common::config
