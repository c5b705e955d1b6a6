#include "qel_common/src/toml/text_escape.h"

#include <fmt/format.h>

namespace qel_common::config {

std::string escape_text(std::string_view text, EscapeStyle style) {
    const bool debug = style == EscapeStyle::Debug;
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += style == EscapeStyle::TomlMultiLine ? "\n" : "\\n";
                continue;
            case '\0':
                if (debug) {
                    out += "\\0";
                    continue;
                }
                break;
            case '\b':
                if (!debug) {
                    out += "\\b";
                    continue;
                }
                break;
            case '\f':
                if (!debug) {
                    out += "\\f";
                    continue;
                }
                break;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += debug ? fmt::format("\\u{{{:x}}}", c) : fmt::format("\\u{:04X}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace qel_common::config
