// Reading a record file's text: what the TOML library is never shown.

#include "qel_common/src/toml/toml_reading.h"

#include <gtest/gtest.h>

namespace {

using qel_common::config::parse_toml_text;

struct ReadCase {
    const char* name;
    std::string text;
    std::string error;  // empty: the text reads
};

// The text reads, or fails with the message: the prefix, then the case's error.
void expect_outcome(const ReadCase& c, const std::string& prefix) {
    const auto table = parse_toml_text(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(table.ok()) << c.name << ": " << table.error().message();
    } else {
        ASSERT_FALSE(table.ok()) << c.name;
        EXPECT_EQ(table.error().message(), prefix + c.error) << c.name;
    }
}

// Non-ASCII text outside strings and comments is not TOML; toml++ 3.3.0 has undefined behaviour
// on some of it (U+02DA and its neighbours, U+2E00...), so it never gets to see such a text.
// Inside every kind of string and in comments it is ordinary content.
TEST(TomlReading, NonAsciiOutsideStringsIsRefusedBeforeTheLibrary) {
    const ReadCase cases[] = {
        {"after_a_value", "a = 1\xcb\x9a", "at line 1 column 6"},
        {"alone", "\xcb\x9a", "at line 1 column 1"},
        {"after_a_space", "x = 'y'\na = 1 \xc3\xa9\n", "at line 2 column 7"},
        {"in_an_array", "a = [1,\xe2\xb8\x80]", "at line 1 column 8"},
        {"after_a_date", "a = 1979-05-27\xcb\x9a", "at line 1 column 15"},
        {"after_a_closed_multi_line_string", "a = \"\"\"x\"\"\"\"\"\xcb\x9a",
         "at line 1 column 14"},
        // A quote inside a bare word opens no string: the library reads on as part of the word.
        {"after_a_quote_inside_a_value", "a =1\"||\xef\xbb\xb7|\"", "at line 1 column 8"},
        {"after_a_bracket_inside_a_value", "a = 3[\"\"\"x\xe2\xb8\x80\"\"\"]",
         "at line 1 column 11"},
        {"after_an_equals_sign_inside_a_value", "a = x=\"\xcb\x9a\"", "at line 1 column 8"},
        {"behind_a_backslash", "a = \"x\\\xe2\xb8\x80\"", "at line 1 column 8"},
        {"behind_a_line_ending_backslash", "a = \"\"\"x\\\n  \xe2\xb8\x80\"\"\"",
         "at line 2 column 3"},
        {"in_a_literal", "a = '\xcb\x9a'", ""},
        {"in_a_basic_string", "a = \"\xcb\x9a \\\" \xc3\xa9\"", ""},
        {"in_a_quoted_key", "\"\xc3\xa9\" = 1", ""},
        {"in_dotted_and_table_keys", "[\"\xc3\xa9\".'\xc3\xa9']\na.\"\xc3\xa9\" = 1", ""},
        {"in_arrays_and_inline_tables",
         "a = [\"\xc3\xa9\",\n '\xc3\xa9']\nb = { c = \"\xc3\xa9\" }", ""},
        {"in_multi_line_strings", "a = \"\"\"\n\xcb\x9a\"\"\"\"\nb = '''\xcb\x9a'''''", ""},
        {"in_a_comment", "a = 1 # \xcb\x9a\nb = 2", ""},
        {"in_a_record_as_written",
         "[options]\n\"\xc3\xa9t\xc3\xa9\" = '\xe2\xb8\x80'\nlist = [\n    '\xcb\x9a',\n]\nk = "
         "\"\"\"\n\xcb\x9a\n\"\"\"\n",
         ""},
        {"after_a_byte_order_mark",
         "\xEF\xBB\xBF"
         "a = 1",
         ""},
    };
    for (const auto& c : cases)
        expect_outcome(c, "Non-ASCII character outside a string or comment ");
}

// The library's key reader asserts that a table header's key begins with a key character or a
// quote (undefined behaviour where assertions are off): a header whose key begins with anything
// else is refused first. One with nothing before its "]" or its end the library refuses itself.
TEST(TomlReading, TableHeaderWithoutAKeyIsRefusedBeforeTheLibrary) {
    const ReadCase cases[] = {
        {"line_break", "[\n", "at line 1 column 2"},
        {"line_break_after_blanks", "a = 1\n[ \t\r\n", "at line 2 column 4"},
        {"bang", "[!]", "at line 1 column 2"},
        {"dot", "[.]", "at line 1 column 2"},
        {"dots", "[..]", "at line 1 column 2"},
        {"equals_sign", "[ =]", "at line 1 column 3"},
        {"comment", "[#]", "at line 1 column 2"},
        {"array_of_tables", "[[.a]]", "at line 1 column 3"},
        {"comment_in_an_array_of_tables", "[[ # x\n", "at line 1 column 4"},
        {"third_bracket", "[[[a]]]", "at line 1 column 3"},
        {"bracket_after_a_blank", "[ [a]]", "at line 1 column 3"},
        {"after_a_table", "[a]\nb = 1\n[,]", "at line 3 column 2"},
        {"bare", "[a]\n[ b . c ]\n[-]\n[_1]", ""},
        {"quoted", "[\"a b\"]\n[ 'c' . \"\"]", ""},
        {"arrays_of_tables", "[[a]]\n[[ a ]]", ""},
        {"nested_arrays_in_a_value", "a = [[1], [ [2] ]]\nb = [\n[3]]", ""},
    };
    for (const auto& c : cases)
        expect_outcome(c, "Table header without a key ");
    for (const char* text : {"[", "[]", "[ ]", "[[]]", "[a.]", "[a", "[a b]"}) {
        const auto table = parse_toml_text(text);
        ASSERT_FALSE(table.ok()) << text;
        EXPECT_EQ(table.error().message().find("Table header without a key"), std::string::npos)
            << text << ": " << table.error().message();
    }
}

}  // namespace
