#pragma once
// Helpers shared by the message tests: a message text decoded and written again, so that
// expectations are plain texts, and the three forms a content can be sent in.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ipc/message/data_json.h"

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

// A content and what each form of the message makes of it: the written content ("c" value) or
// kRejected. Tag first and the array form read the content from the text; content first holds
// it, so the nested values inside it are read from the held value, which accepts a few more
// forms. `held` is the expectation for that order when it differs.
struct ContentCase {
    const char* variant;
    std::string content;
    std::string expected;
    std::optional<std::string> held = std::nullopt;
};

inline std::string whole(const char* variant, const std::string& content) {
    return content == kRejected ? std::string(kRejected) : tag_first(variant, content);
}

inline void expect_contents(const std::vector<ContentCase>& cases) {
    for (const auto& c : cases) {
        const std::string want = whole(c.variant, c.expected);
        const std::string want_held = whole(c.variant, c.held.value_or(c.expected));
        EXPECT_EQ(reread(tag_first(c.variant, c.content)), want) << c.variant << " " << c.content;
        EXPECT_EQ(reread(array_form(c.variant, c.content)), want)
            << "array form: " << c.variant << " " << c.content;
        EXPECT_EQ(reread(content_first(c.variant, c.content)), want_held)
            << "content first: " << c.variant << " " << c.content;
    }
}

}  // namespace korvel::testing
