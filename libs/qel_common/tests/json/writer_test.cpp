/*
 * Checks the exact bytes that JsonWriter appends to a caller's string. Two tables feed strings
 * through one helper: the first covers which characters are escaped, the second how malformed
 * UTF-8 is replaced. A last test chains several calls on one writer to show that numbers, byte
 * lists and literals come out without spaces.
 */
#include "qel_common/src/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using qel_common::json::JsonWriter;

// The temporary writer appends to out, so the result includes the surrounding quotes.
std::string written_string(std::string_view text) {
    std::string out;
    JsonWriter(out).string(text);
    return out;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x1b", R"("\u001b")"},
        {"\x01", R"("\u0001")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x1f", R"("\u001f")"},
        {"/", R"("/")"},
        {"\x7f", "\"\x7f\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written_string(c.in), c.out) << testing::PrintToString(c.in);
    }
}

// Bytes that are not UTF-8 would make a frame that peers refuse whole: each maximal invalid part
// becomes one U+FFFD, what is well-formed around it stays as it is.
TEST(JsonWriter, ReplacesEachMaximalInvalidPartWithTheReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // A part extends only as far as the bytes could still begin a valid character. E2 82 is such a
    // beginning and gives one replacement. In E0 80 AF, 80 can't follow E0, so all three bytes
    // stand alone and give three. Literals are split after an escape where the next letter would
    // be read as a hex digit.
    const Case cases[] = {
        {"truncated two-byte", "a\xC3", "a" + r},
        {"truncated three-byte", "\xE2\x82", r},
        {"truncated three-byte before ASCII", "\xE2\x82x", r + "x"},
        {"truncated four-byte", "\xF0\x9F\x98!", r + "!"},
        {"overlong two-byte", "\xC0\xAF", r + r},
        {"overlong two-byte, highest", "\xC1\xBF", r + r},
        {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
        {"overlong four-byte", "\xF0\x80\x80\xAF", r + r + r + r},
        {"surrogate D800", "\xED\xA0\x80", r + r + r},
        {"surrogate DFFF", "\xED\xBF\xBF", r + r + r},
        {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"lead byte F5", "\xF5\x80\x80\x80", r + r + r + r},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + r + "b"},
        {"two continuations", "\xBF\x80", r + r},
        {"FF", "\xFF", r},
        {"FE FF", "\xFE\xFF", r + r},
        // The Unicode standard's own example of maximal subparts.
        {"standard's example",
         "a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        {"between escapes and valid text", "\"\xFF\n\xC3\xA9\xC3", "\\\"" + r + "\\n\xC3\xA9" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written_string(c.in), "\"" + c.out + "\"") << c.name;
    }
}

// The values sit at the limits of both 64-bit types, and the bytes step from one digit to two and
// three. The separating commas come from raw calls, since the value calls add none.
TEST(JsonWriter, WritesIntegersBytesAndLiteralsCompactly) {
    std::string out;
    JsonWriter w(out);
    w.integer(std::numeric_limits<std::int64_t>::min());
    w.raw(',');
    w.integer(std::numeric_limits<std::uint64_t>::max());
    w.raw(',');
    w.integer(0);
    w.raw(',');
    w.bytes(std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255});
    w.raw(',');
    w.bytes(std::vector<std::uint8_t>{});
    w.raw(',');
    w.boolean(true);
    w.raw(',');
    w.boolean(false);
    w.raw(',');
    w.null();
    EXPECT_EQ(out,
              "-9223372036854775808,18446744073709551615,0,[0,9,10,99,100,255],[],true,false,null");
}

}  // namespace
