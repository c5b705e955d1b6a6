#pragma once
// Helpers shared by the message tests: a message text decoded and written again, so that
// expectations are plain texts, and the three forms a content can be sent in.

#include <string>
#include <string_view>

#include "src/ipc/data_json.h"

namespace korvel::testing {

inline constexpr std::string_view kRejected = "<rejected>";

// The writer's text for what the reader makes of `text`, or kRejected.
inline std::string reread(std::string_view text) {
    auto message = libkorvel::ipc::decode_data_message(text);
    return message ? libkorvel::ipc::encode_data_json(*message) : std::string(kRejected);
}

inline std::string tag_first(std::string_view variant, std::string_view content) {
    return "{\"t\":\"" + std::string(variant) + "\",\"c\":" + std::string(content) + "}";
}
inline std::string content_first(std::string_view variant, std::string_view content) {
    return "{\"c\":" + std::string(content) + ",\"t\":\"" + std::string(variant) + "\"}";
}
inline std::string array_form(std::string_view variant, std::string_view content) {
    return "[\"" + std::string(variant) + "\"," + std::string(content) + "]";
}

}  // namespace korvel::testing
