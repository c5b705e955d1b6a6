#pragma once
// The one string escaper of the record files: the basic strings of the TOML writer, and the
// quoted path that a configuration-folder error shows.

#include <string>
#include <string_view>

namespace qel_common::config {

enum class EscapeStyle {
    TomlBasic,      // a one-line basic string: \b \t \n \f \r \" \\, other controls as \uXXXX
    TomlMultiLine,  // the same, but line feeds stay as they are
    Debug,    // the quoted debug form of a text: \0 \t \n \r \" \\, other controls (C0, DEL and C1)
              // and U+2028, U+2029, U+FEFF as \u{x}
    LogLine,  // one log record on one line: the debug form's control escapes, quotes and
              // backslashes as they are
};

// The text with the characters that the style escapes escaped; without the quotes.
std::string escape_text(std::string_view text, EscapeStyle style);

// Whether the debug and log-line styles would change the text: a quick test that leaves a clean
// log message uncopied.
bool has_control_characters(std::string_view text);

}  // namespace qel_common::config
