/*
 * Builds the debug text of a key from its variant, adding the carried character or decimal code
 * only for Layout and Raw.
 */
#include "movra/src/keyboard_key.h"

#include <fmt/format.h>

#include "qel_common/src/utf8.h"

namespace movra {

std::string key_debug_form(const KeyboardKey& key) {
    switch (key.key) {
        case Key::Layout: {
            const char32_t c = key.character;
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                return fmt::format("Layout('\\u{{{:x}}}')", static_cast<std::uint32_t>(c));
            std::string character;
            qel_common::append_utf8(character, c);
            return fmt::format("Layout('{}')", character);
        }
        case Key::Raw:
            return fmt::format("Raw({})", key.code);
        default:
            return std::string(key_name(key.key));
    }
}

}  // namespace movra
