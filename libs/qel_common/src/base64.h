#pragma once
// Standard base64 (the original alphabet with padding), the one form that stored secrets, the
// custom client configuration and its key use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel_common {

std::string encode_base64_standard(const std::vector<uint8_t>& bytes);

// Strict standard base64 (padding required, nothing ignored, the whole text consumed).
std::optional<std::vector<uint8_t>> decode_base64_standard(std::string_view text);

}  // namespace qel_common
