// The record files' escaper: what each style writes for the characters that matter to a TOML
// reader and to a log line.

#include "qel_common/src/toml/text_escape.h"

#include <gtest/gtest.h>

namespace {

using qel_common::config::escape_text;
using qel_common::config::EscapeStyle;

struct EscapeCase {
    const char* name;
    std::string text;
    std::string basic;  // TomlBasic
    std::string debug;
    // LogLine, where it differs from the debug form (quotes and backslashes stay as they are)
    std::string log_line = {};
};

TEST(TextEscape, EachStyleEscapesItsCharacters) {
    const EscapeCase cases[] = {
        {"plain", "abc", "abc", "abc", "abc"},
        {"quote_and_backslash", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c", "a\"b\\c"},
        {"ascii_controls", std::string("\0\t\n\r\b\x7f", 6), "\\u0000\\t\\n\\r\\b\\u007F",
         "\\0\\t\\n\\r\\u{8}\\u{7f}", "\\0\\t\\n\\r\\u{8}\\u{7f}"},
        // Characters that read as line ends or vanish in a viewer: escaped in the debug form only;
        // a TOML reader takes them as they are.
        {"c1_controls", "a\xc2\x80\xc2\x85\xc2\x9f", "a\xc2\x80\xc2\x85\xc2\x9f",
         "a\\u{80}\\u{85}\\u{9f}"},
        {"line_and_paragraph_separators", "\xe2\x80\xa8x\xe2\x80\xa9", "\xe2\x80\xa8x\xe2\x80\xa9",
         "\\u{2028}x\\u{2029}"},
        {"byte_order_mark", "\xef\xbb\xbfx", "\xef\xbb\xbfx", "\\u{feff}x"},
        // Neighbours that are ordinary characters stay as they are.
        {"printable_neighbours", "\xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x80\xaa\xef\xbb\xbe",
         "\xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x80\xaa\xef\xbb\xbe",
         "\xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x80\xaa\xef\xbb\xbe"},
        // A cut sequence is left to the byte rules.
        {"truncated_sequences", "\xc2", "\xc2", "\xc2"},
        {"truncated_separator", "\xe2\x80", "\xe2\x80", "\xe2\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_text(c.text, EscapeStyle::TomlBasic), c.basic) << c.name;
        EXPECT_EQ(escape_text(c.text, EscapeStyle::Debug), c.debug) << c.name;
        const std::string& log_line = c.log_line.empty() ? c.debug : c.log_line;
        EXPECT_EQ(escape_text(c.text, EscapeStyle::LogLine), log_line) << c.name;
        // The quick test agrees with the escaper: a clean message is written as it is.
        EXPECT_EQ(qel_common::config::has_control_characters(c.text), log_line != c.text) << c.name;
    }
}

}  // namespace
