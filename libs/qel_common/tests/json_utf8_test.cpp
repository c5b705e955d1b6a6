#include "qel_common/src/json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel_common::json::is_valid_utf8;

struct Utf8Case {
    std::string bytes;
    bool valid;
};

TEST(Utf8, AcceptsWellFormedAndRejectsEveryMalformedSequence) {
    const Utf8Case cases[] = {
        {"", true},
        {"plain ascii, long enough to take the eight-byte path", true},
        {"\xC3\xA9", true},            // é
        {"\xE2\x82\xAC", true},        // €
        {"\xF0\x9F\x98\x80", true},    // U+1F600
        {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF
        {"\xED\x9F\xBF", true},        // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},        // U+E000, just above them
        {"abcdefgh\xC3\xA9zz", true},  // non-ASCII after a full word
        {"\xC3", false},               // truncated
        {"\xE2\x82", false},           // truncated
        {"\xC0\xAF", false},           // overlong "/"
        {"\xC1\xBF", false},           // overlong
        {"\xE0\x80\xAF", false},       // overlong
        {"\xF0\x80\x80\xAF", false},   // overlong
        {"\xED\xA0\x80", false},       // U+D800, a surrogate
        {"\xED\xBF\xBF", false},       // U+DFFF
        {"\xF4\x90\x80\x80", false},   // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},      // lone continuation byte
        {"\xC3\x28", false},  // bad continuation
        {"\xFF", false},
        {std::string("a\0b", 3), true},  // NUL is a valid scalar; JSON rejects it later
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, LengthAndFirstScalar) {
    EXPECT_EQ(qel_common::json::utf8_length("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(qel_common::json::utf8_first_scalar("\xC3\xA9x"), U'\u00e9');
    EXPECT_EQ(qel_common::json::utf8_first_scalar("\xF0\x9F\x98\x80"), U'\U0001F600');
    std::string out;
    qel_common::json::append_utf8(out, U'\U0001F600');
    qel_common::json::append_utf8(out, U'\u20ac');
    EXPECT_EQ(out, "\xF0\x9F\x98\x80\xE2\x82\xAC");
}

}  // namespace
