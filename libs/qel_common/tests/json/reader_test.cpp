#include "qel_common/src/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "qel_common/src/json/buffer_reader.h"
#include "qel_common/src/json/buffered_value.h"

namespace {

using qel_common::json::BufferedJsonValue;
using qel_common::json::JsonNumber;
using qel_common::json::JsonReader;
using qel_common::json::ValueKind;
using Class = JsonNumber::Class;

// Reads one whole number value; nothing when the text is not exactly one number.
std::optional<JsonNumber> number_of(std::string_view text) {
    JsonReader r(text);
    JsonNumber n;
    if (!r.read_number(n) || !r.at_end()) {
        return std::nullopt;
    }
    return n;
}

TEST(JsonReaderNumbers, ClassifiesIntegersAndFloatsByHowTheyAreWritten) {
    struct Case {
        const char* text;
        Class kind;
        double value;  // the expected value, exact for all cases here
    };
    const Case cases[] = {
        {"0", Class::Unsigned, 0},
        {"5", Class::Unsigned, 5},
        {"18446744073709551615", Class::Unsigned, 18446744073709551615.0},
        {"-1", Class::Negative, -1},
        {"-9223372036854775808", Class::Negative, -9223372036854775808.0},
        // Never integers, even when whole.
        {"-0", Class::Float, -0.0},
        {"0.0", Class::Float, 0},
        {"1.0", Class::Float, 1},
        {"5.0", Class::Float, 5},
        {"1e2", Class::Float, 100},
        {"1E+2", Class::Float, 100},
        {"1e-2", Class::Float, 0.01},
        {"-1.5", Class::Float, -1.5},
        // Beyond both integer ranges.
        {"18446744073709551616", Class::Float, 18446744073709551616.0},
        {"-9223372036854775809", Class::Float, -9223372036854775809.0},
        // Below the smallest double: a zero of the number's sign.
        {"1e-400", Class::Float, 0.0},
        {"-1e-400", Class::Float, -0.0},
        // Beyond the largest: an infinity of its sign, which no JSON text writes otherwise.
        {"1e400", Class::Float, HUGE_VAL},
        {"-1e400", Class::Float, -HUGE_VAL},
        {"1.5e309", Class::Float, HUGE_VAL},
    };
    for (const auto& c : cases) {
        auto n = number_of(c.text);
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->kind, c.kind) << c.text;
        switch (c.kind) {
            case Class::Unsigned:
                EXPECT_EQ(static_cast<double>(n->u), c.value) << c.text;
                break;
            case Class::Negative:
                EXPECT_EQ(static_cast<double>(n->i), c.value) << c.text;
                break;
            case Class::Float:
                EXPECT_EQ(n->f, c.value) << c.text;
                EXPECT_EQ(std::signbit(n->f), std::signbit(c.value)) << c.text;
                break;
        }
    }
}

TEST(JsonReaderNumbers, RejectsMalformedNumbers) {
    for (const char* text : {"", "-", "+1", ".5", "1.", "1.e2", "1e", "1e+", "01", "-01", "0x10",
                             "NaN", "Infinity", "--1", "1..2"}) {
        EXPECT_FALSE(number_of(text)) << text;
    }
}

TEST(JsonReaderNumbers, AThousandDigitsAreAFloatOrOutOfRange) {
    std::string fraction = "0." + std::string(1000, '3');
    auto n = number_of(fraction);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->kind, Class::Float);
    EXPECT_DOUBLE_EQ(n->f, 1.0 / 3);
    // A thousand-digit integer is beyond the double range: an infinity when read, well-formed
    // when skipped.
    std::string big(1000, '9');
    ASSERT_TRUE(number_of(big));
    EXPECT_EQ(number_of(big)->kind, Class::Float);
    EXPECT_TRUE(std::isinf(number_of(big)->f));
    JsonReader r(big);
    EXPECT_TRUE(r.skip());
    EXPECT_TRUE(r.at_end());
}

TEST(JsonNumberRanges, IntegerTargetsTakeOnlyIntegersOfTheirRange) {
    auto fits_i32 = [](std::string_view t) {
        std::int32_t v;
        return number_of(t)->to_integer(v);
    };
    auto fits_u32 = [](std::string_view t) {
        std::uint32_t v;
        return number_of(t)->to_integer(v);
    };
    auto fits_i64 = [](std::string_view t) {
        std::int64_t v;
        return number_of(t)->to_integer(v);
    };
    auto fits_u64 = [](std::string_view t) {
        std::uint64_t v;
        return number_of(t)->to_integer(v);
    };
    EXPECT_TRUE(fits_i32("2147483647"));
    EXPECT_TRUE(fits_i32("-2147483648"));
    EXPECT_FALSE(fits_i32("2147483648"));
    EXPECT_FALSE(fits_i32("-2147483649"));
    EXPECT_TRUE(fits_u32("4294967295"));
    EXPECT_FALSE(fits_u32("4294967296"));
    EXPECT_FALSE(fits_u32("-1"));
    EXPECT_TRUE(fits_i64("9223372036854775807"));
    EXPECT_FALSE(fits_i64("9223372036854775808"));
    EXPECT_TRUE(fits_i64("-9223372036854775808"));
    EXPECT_TRUE(fits_u64("18446744073709551615"));
    EXPECT_FALSE(fits_u64("-1"));
    for (const char* t : {"-0", "1.0", "5.0", "1e3", "0.0"}) {
        EXPECT_FALSE(fits_i64(t)) << t;
        EXPECT_FALSE(fits_u64(t)) << t;
    }
}

TEST(JsonNumberFloat32, IntegersConvertDirectlyAndDoublesBeyondTheRangeBecomeInfinite) {
    // 16777217 is not a float: the nearest is 16777216 either way.
    EXPECT_EQ(number_of("16777217")->to_float32(), 16777216.0f);
    // 2^24 + 1 + 2^-29 would round up to 2^24 + 2 as a float; as a double it is first rounded
    // to 2^24 + 1, a tie, which rounds to even: 2^24. Integers take the direct path, so the
    // integer 9007199791611905 (2^53 + 2^29 + 1) is 2^53 + 2^30 as a float, not 2^53.
    EXPECT_EQ(number_of("9007199791611905")->to_float32(), 9007200328482816.0f);
    EXPECT_EQ(number_of("0.1")->to_float32(), 0.1f);
    EXPECT_EQ(number_of("-2.5")->to_float32(), -2.5f);
    EXPECT_TRUE(std::isinf(number_of("1e39")->to_float32()));
    EXPECT_TRUE(std::isinf(number_of("-1e39")->to_float32()));
    EXPECT_EQ(number_of("3.4028235e38")->to_float32(), 3.4028235e38f);
    EXPECT_TRUE(std::signbit(number_of("-0")->to_float32()));
}

std::optional<std::string> string_of(std::string_view text) {
    JsonReader r(text);
    std::string s;
    if (!r.read_string(s) || !r.at_end()) {
        return std::nullopt;
    }
    return s;
}

TEST(JsonReaderStrings, ResolvesEscapesAndSurrogatePairs) {
    struct Case {
        const char* text;
        std::string value;
    };
    const Case cases[] = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0043lose")", "Close"},
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"\xC3\xA9 kept\"", "\xC3\xA9 kept"},
        {"\"\x7F\"", "\x7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_of(c.text), c.value) << c.text;
    }
}

TEST(JsonReaderStrings, RejectsLoneSurrogatesBadEscapesAndControlBytes) {
    for (const char* text : {R"("\ud800")", R"("\udc00")", R"("\ud800x")", R"("\ud800\u0041")",
                             R"("\udbff\udbff")", R"("\x")", R"("\u12")", R"("\u12g4")", R"("\)",
                             "\"a\nb\"", "\"\t\"", "\"\x01\"", R"("open)", R"('single')"}) {
        EXPECT_FALSE(string_of(text)) << text;
    }
}

TEST(JsonReaderStrings, FindsTheEndOfThePlainRunAtEveryOffset) {
    // The plain run is scanned a word at a time: put each stop byte at each position of a word,
    // after and before multi-byte characters.
    for (std::size_t offset = 0; offset < 20; ++offset) {
        for (std::string_view prefix : {"a", "\xC3\xA9", "\x7F", "\xF0\x9F\x98\x80"}) {
            std::string plain;
            while (plain.size() < offset)
                plain += prefix;
            EXPECT_EQ(string_of("\"" + plain + "\""), plain);
            EXPECT_EQ(string_of("\"" + plain + "\\n" + plain + "\""), plain + "\n" + plain);
            EXPECT_EQ(string_of("\"" + plain + "\\\"x\""), plain + "\"x");
            EXPECT_FALSE(string_of("\"" + plain + "\x1F" + "tail\""));
            EXPECT_FALSE(string_of("\"" + plain + std::string(1, '\0') + "\""));
            EXPECT_FALSE(string_of("\"" + plain));  // unterminated
        }
    }
}

TEST(JsonReaderStrings, ViewsPointIntoTheTextOrIntoTheScratchBuffer) {
    JsonReader r(R"(["plain","esc\naped"])");
    JsonReader::ArrayCursor c;
    ASSERT_TRUE(r.begin_array(c));
    std::string_view v;
    ASSERT_EQ(r.next_element(c), 1);
    ASSERT_TRUE(r.read_string_view(v));
    EXPECT_EQ(v, "plain");
    ASSERT_EQ(r.next_element(c), 1);
    ASSERT_TRUE(r.read_string_view(v));
    EXPECT_EQ(v, "esc\naped");
    EXPECT_EQ(r.next_element(c), 0);
    EXPECT_TRUE(r.at_end());
}

bool skips_whole(std::string_view text) {
    JsonReader r(text);
    return r.skip() && r.at_end();
}

TEST(JsonReaderSkip, AcceptsEveryWellFormedValue) {
    for (const char* text :
         {"null", "true", "false", "0", "-0.5e-3", R"("s")", "[]", "{}", " [ 1 , [ ] , { } ] ",
          R"({"a":{"b":[1,{"c":null}]},"d":"e"})", R"("\ud800")",  // not read, only skipped
          "[[[[[[]]]]]]", R"({"":""})", "\t\n\r [ true ,false ]"}) {
        EXPECT_TRUE(skips_whole(text)) << text;
    }
}

TEST(JsonReaderSkip, RejectsMalformedValues) {
    for (const char* text : {"",
                             "[",
                             "]",
                             "{",
                             "[1,]",
                             "[,1]",
                             "[1 2]",
                             "{\"a\"}",
                             "{\"a\":}",
                             "{\"a\":1,}",
                             "{\"a\" 1}",
                             "{1:2}",
                             "{\"a\":1\"b\":2}",
                             "[1}",
                             "{\"a\":1]",
                             "nul",
                             "tru",
                             "[+1]",
                             "[01]",
                             "\"\\x\"",
                             "\"\x01\"",
                             "[\"a\" \"b\"]",
                             "{,}",
                             "[[]",
                             "[]]"}) {
        EXPECT_FALSE(skips_whole(text)) << text;
    }
}

TEST(JsonReaderSkip, SkipsAMillionLevelsWithoutRecursion) {
    const std::size_t levels = 1000000;
    std::string deep(levels, '[');
    deep.append(levels, ']');
    EXPECT_TRUE(skips_whole(deep));

    std::string objects;
    for (std::size_t i = 0; i < levels; ++i)
        objects += "{\"a\":";
    objects += "1";
    objects.append(levels, '}');
    EXPECT_TRUE(skips_whole(objects));

    // Down and back up again with the other kind of bracket: each level keeps its own kind.
    std::string mixed = "[" + std::string(150, '[') + std::string(150, ']') + ",";
    for (int i = 0; i < 150; ++i)
        mixed += "{\"a\":";
    mixed += "[]" + std::string(150, '}') + "]";
    EXPECT_TRUE(skips_whole(mixed));
    mixed.replace(mixed.size() - 2, 1, "]");
    EXPECT_FALSE(skips_whole(mixed));

    // The same depth left open, or closed by the wrong bracket, is rejected.
    EXPECT_FALSE(skips_whole(std::string(levels, '[')));
    std::string wrong(levels, '[');
    wrong.append(levels - 1, ']');
    wrong += '}';
    EXPECT_FALSE(skips_whole(wrong));
}

std::string nested_arrays(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonReaderHold, KeepsTheNestingLimitForValuesThatAreRead) {
    const std::string deepest = nested_arrays(127);
    const std::string too_deep = nested_arrays(128);
    BufferedJsonValue v;
    JsonReader ok(deepest);
    EXPECT_TRUE(ok.hold(v));
    JsonReader rejected(too_deep);
    EXPECT_FALSE(rejected.hold(v));
    // The limit counts from where the reader already is.
    JsonReader::ArrayCursor c;
    JsonReader inner(deepest);
    ASSERT_TRUE(inner.begin_array(c));
    ASSERT_EQ(inner.next_element(c), 1);
    EXPECT_TRUE(inner.hold(v));  // levels 2 to 127
    JsonReader inner_too_deep(too_deep);
    ASSERT_TRUE(inner_too_deep.begin_array(c));
    ASSERT_EQ(inner_too_deep.next_element(c), 1);
    EXPECT_FALSE(inner_too_deep.hold(v));
}

TEST(JsonReaderHold, KeepsNumberClassesMemberOrderAndRepeatedMembers) {
    BufferedJsonValue v;
    JsonReader r(R"({"b":1,"a":-1,"b":-0,"n":null,"t":true,"s":"x\n","l":[1.5,{}]})");
    ASSERT_TRUE(r.hold(v));
    ASSERT_TRUE(r.at_end());
    using Kind = BufferedJsonValue::Kind;
    ASSERT_EQ(v.kind(), Kind::Object);
    const auto& m = v.as_object();
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].key, "b");
    EXPECT_EQ(m[0].value.kind(), Kind::Unsigned);
    EXPECT_EQ(m[1].value.kind(), Kind::Negative);
    EXPECT_EQ(m[2].key, "b");
    EXPECT_EQ(m[2].value.kind(), Kind::Float);
    EXPECT_EQ(m[3].value.kind(), Kind::Null);
    EXPECT_TRUE(m[4].value.as_bool());
    EXPECT_EQ(m[5].value.as_string(), "x\n");
    ASSERT_EQ(m[6].value.as_array().size(), 2u);
    EXPECT_EQ(m[6].value.as_array()[1].kind(), Kind::Object);
}

TEST(JsonReaderHold, HoldsWhatSkippingAcceptsAndNothingElse) {
    struct Case {
        const char* text;
        bool well_formed;
    };
    const Case cases[] = {
        {R"(["\ud800"])", true},
        {R"({"\udc00":1})", true},
        {R"(["\ud800\u0041","\udbff\udbff\udc00"])", true},
        {"[1e400,-1e400]", true},
        {"[1,]", false},
        {R"({"a":1,})", false},
        {"[01]", false},
        {R"(["\u12"])", false},
        {R"({"\x":1})", false},
    };
    for (const Case& c : cases) {
        JsonReader skipper(c.text);
        EXPECT_EQ(skipper.skip() && skipper.at_end(), c.well_formed) << c.text;
        BufferedJsonValue v;
        JsonReader holder(c.text);
        EXPECT_EQ(holder.hold(v) && holder.at_end(), c.well_formed) << c.text;
    }
}

TEST(JsonReaderHold, MarksLoneSurrogatesSoThatReadingThemRejects) {
    BufferedJsonValue v;
    JsonReader r(R"({"\ud800":"x","k":["ok","\udc00","\ud800\u0041"]})");
    ASSERT_TRUE(r.hold(v));
    const auto& m = v.as_object();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m[0].key_has_lone_surrogate);
    EXPECT_FALSE(m[1].key_has_lone_surrogate);
    const auto& list = m[1].value.as_array();
    EXPECT_FALSE(list[0].has_lone_surrogate());
    EXPECT_TRUE(list[1].has_lone_surrogate());
    EXPECT_TRUE(list[2].has_lone_surrogate());
    // The mark, not U+FFFD, is what counts: an escaped U+FFFD is an ordinary text.
    BufferedJsonValue replacement;
    JsonReader plain(R"("\ufffdA")");
    ASSERT_TRUE(plain.hold(replacement));
    EXPECT_FALSE(replacement.has_lone_surrogate());
    EXPECT_FALSE(replacement == list[2]);

    qel_common::json::BufferReader source(v);
    qel_common::json::BufferReader::ObjectCursor cursor;
    std::string_view key;
    ASSERT_TRUE(source.begin_object(cursor));
    EXPECT_EQ(source.next_key(cursor, key), -1);
    qel_common::json::BufferReader element(v.as_object()[1].value.as_array()[1]);
    std::string text;
    EXPECT_FALSE(element.read_string(text));
}

TEST(JsonReaderContainers, ReportsTheEndAndMalformedSeparators) {
    JsonReader r(R"({"a":1 , "b" : [ ] })");
    JsonReader::ObjectCursor o;
    std::string_view key;
    ASSERT_TRUE(r.begin_object(o));
    ASSERT_EQ(r.next_key(o, key), 1);
    EXPECT_EQ(key, "a");
    ASSERT_TRUE(r.skip());
    ASSERT_EQ(r.next_key(o, key), 1);
    EXPECT_EQ(key, "b");
    JsonReader::ArrayCursor a;
    ASSERT_TRUE(r.begin_array(a));
    EXPECT_EQ(r.next_element(a), 0);
    EXPECT_EQ(r.next_key(o, key), 0);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.depth(), 0);

    JsonReader bad(R"({"a":1 "b":2})");
    ASSERT_TRUE(bad.begin_object(o));
    ASSERT_EQ(bad.next_key(o, key), 1);
    ASSERT_TRUE(bad.skip());
    EXPECT_EQ(bad.next_key(o, key), -1);

    JsonReader not_array(R"({})");
    EXPECT_FALSE(not_array.begin_array(a));
    EXPECT_EQ(not_array.peek(), ValueKind::Object);
}

}  // namespace
