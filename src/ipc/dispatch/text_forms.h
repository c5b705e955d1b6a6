#pragma once
// The text forms that replies of the dispatcher carry.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace libkorvel::ipc {

using Uuid = std::array<uint8_t, 16>;

// 36 characters: lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by "-".
std::string uuid_to_text(const Uuid& uuid);

// Two lower-case hexadecimal digits per byte, in groups of four characters joined by single
// blanks; a 32-byte public key gives 16 groups, 79 characters.
std::string format_key_fingerprint(std::span<const uint8_t> bytes);

// "true" or "false".
std::string bool_text(bool value);

}  // namespace libkorvel::ipc
