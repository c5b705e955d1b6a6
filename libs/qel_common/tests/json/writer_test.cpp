#include "qel_common/src/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using qel_common::json::JsonWriter;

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
