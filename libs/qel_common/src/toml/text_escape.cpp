/*
 * Escapes text in one pass for TOML strings, debug output or log lines. Bytes from 0x80 up are
 * copied as they are in the TOML styles; the other two first look for the few invisible sequences
 * to escape. The control-character test uses the same sequence lookup, so it agrees with what the
 * log-line style rewrites.
 */
#include "qel_common/src/toml/text_escape.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace qel_common::config {

namespace {

// In the debug form, characters that would break or hide a log line beyond the ASCII controls:
// the C1 controls U+0080-U+009F, the line and paragraph separators U+2028 and U+2029, and the
// invisible U+FEFF, each given as its UTF-8 sequence. Answers the code point and its length.
std::pair<char32_t, size_t> debug_escaped_sequence(std::string_view rest) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
    // For these code points the second byte equals the code point: C2 85 is U+0085.
    if (rest.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F)
        return {byte(1), 2};
    // For example, E2 80 A8 gives 0x2000 + 0x28 = 0x2028.
    if (rest.size() >= 3 && byte(0) == 0xE2 && byte(1) == 0x80 &&
        (byte(2) == 0xA8 || byte(2) == 0xA9))
        return {0x2000 + (byte(2) - 0x80), 3};
    if (rest.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
        return {0xFEFF, 3};
    // Length 0 means no match, so callers test the length and not the code point.
    return {0, 0};
}

}  // namespace

bool has_control_characters(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && debug_escaped_sequence(text.substr(i)).second))
            return true;
    }
    return false;
}

std::string escape_text(std::string_view text, EscapeStyle style) {
    const bool log_line = style == EscapeStyle::LogLine;
    const bool debug = style == EscapeStyle::Debug || log_line;
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        if (debug && c >= 0x80) {
            if (const auto [point, length] = debug_escaped_sequence(text.substr(i)); length > 0) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(point));
                // The loop's own increment covers the last byte: a three-byte sequence advances by
                // 2 here and by 1 there.
                i += length - 1;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += log_line ? "\"" : "\\\"";
                continue;
            case '\\':
                out += log_line ? "\\" : "\\\\";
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
