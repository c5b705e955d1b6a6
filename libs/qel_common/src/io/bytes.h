#pragma once
// Bytes and views of bytes: what sockets move, and what the frame codec and its buffers are made
// of. Here, beneath both, so that the socket core needs nothing of the framing above it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel_common {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace qel_common
