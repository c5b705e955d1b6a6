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
    for (const auto& c : cases) {
        const auto table = parse_toml_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(table.ok()) << c.name << ": " << table.error().message();
        } else {
            ASSERT_FALSE(table.ok()) << c.name;
            EXPECT_EQ(table.error().message(),
                      "Non-ASCII character outside a string or comment " + c.error)
                << c.name;
        }
    }
}

}  // namespace
