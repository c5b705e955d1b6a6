/*
 * Checks the UTF-8 helpers with byte sequences written out by hand: validation, trimming of white
 * space, and encoding with counting. Validation runs as one parameterized test over a table of
 * named texts, so each text passes or fails under its own name. The encoding test feeds its result
 * back to the validator and the counter, so the helpers must agree with each other.
 */
#include <gtest/gtest.h>

#include "qel_common/src/utf8.h"

namespace qel_common {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const Utf8Case& c, std::ostream* out) {
    *out << c.name;
}

// The name of each case becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores only.
class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, AcceptsOnlyWellFormedText) {
    EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid);
}

// The bounds are tested from both sides: F4 8F BF BF is U+10FFFF, the last code point, and F4 90
// 80 80 would be U+110000. ED A0 80 would be the surrogate U+D800. The longer texts put the
// deciding bytes after 16 or 11 ASCII bytes, or inside the first eight, so a check that takes
// several bytes at a time is tried at its edges.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Validity,
    ::testing::Values(Utf8Case{"ascii", "abc", true}, Utf8Case{"empty", "", true},
                      Utf8Case{"two_byte", "\xC3\xA9", true},
                      Utf8Case{"three_byte", "\xE2\x82\xAC", true},
                      Utf8Case{"four_byte_max", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"nul_inside", std::string("a\0b", 3), true},
                      Utf8Case{"overlong_two_byte", "\xC0\xAF", false},
                      Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", false},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"above_max", "\xF4\x90\x80\x80", false},
                      Utf8Case{"lone_continuation", "\x80", false},
                      Utf8Case{"truncated", "\xE2\x82", false},
                      Utf8Case{"bad_continuation", "\xE2\x28\xA1", false},
                      Utf8Case{"after_ascii_words", "abcdefghijklmnop\xC3\xA9", true},
                      Utf8Case{"bad_after_ascii_words", "abcdefghijklmnop\xC3", false},
                      Utf8Case{"bad_after_an_ascii_tail", "abcdefghijk\xC3\x28", false},
                      Utf8Case{"good_after_an_ascii_tail", "abcdefghijk\xC3\xA9z", true},
                      Utf8Case{"bad_inside_a_word",
                               "abc\xFF"
                               "ghijklmn",
                               false}),
    [](const auto& info) { return info.param.name; });

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_unicode_whitespace(" \t\r\nab c\n\n"), "ab c");
    // NO-BREAK SPACE, IDEOGRAPHIC SPACE and NEXT LINE are white space too.
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0x\xE3\x80\x80\xC2\x85"), "x");
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                      "x"),
              "\xE2\x80\x8B"
              "x");  // zero-width space is not
    // Text of nothing but white space trims to empty, with both ends meeting.
    EXPECT_EQ(trim_unicode_whitespace(" \xC2\xA0 "), "");
    EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8Encode, AppendsEachSequenceLength) {
    std::string out;
    for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'})
        append_utf8(out, c);
    // The five characters take 1, 2, 3, 4 and 4 bytes, 14 in all, but count as five.
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(utf8_char_count(out), 5u);
}

}  // namespace
}  // namespace qel_common
