#pragma once
// The JSON form of Data: the compact writer and the strict reader of one frame's payload.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel_common/src/result.h"
#include "src/ipc/message/data.h"

namespace libkorvel::ipc {

// The compact JSON text of a message, "t" before "c". Never fails. The second form replaces
// what `out` holds, keeping its memory.
std::string encode_data_json(const Data& message);
void encode_data_json(const Data& message, std::string& out);

// One frame's payload as a message, or a rejection whose text nobody reads: the payload must
// be valid UTF-8 and exactly one message object or array, with only whitespace around it.
qel_common::Result<Data> decode_data_json(std::string_view payload);
inline qel_common::Result<Data> decode_data_json(std::span<const std::uint8_t> payload) {
    return decode_data_json(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// The message of one frame, or nothing when the frame is rejected.
std::optional<Data> decode_data_message(std::string_view frame);
inline std::optional<Data> decode_data_message(std::span<const std::uint8_t> frame) {
    return decode_data_message(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

// The index of the variant with exactly this name, or false.
bool match_data_variant_name(std::string_view name, std::size_t& index);

}  // namespace libkorvel::ipc
