#pragma once
// The JSON form of keys and mouse buttons. Unlike the tagged enumerations they are written as
// the bare name, or for a key with content as a one-member object: {"Layout":"a"}, {"Raw":65}.
// A one-member object is also read for a key or button without content, {"Alt":null}; inside a
// held value its member may also be {} (read_unit_marker, the one place of that rule).

#include <cstdint>
#include <string_view>

#include "movra/src/keyboard_key.h"
#include "movra/src/mouse_button.h"
#include "qel_common/src/json/name_table.h"
#include "qel_common/src/json/named_enum_shape.h"
#include "qel_common/src/json/shape.h"
#include "qel_common/src/json/tagged_shape.h"
#include "qel_common/src/utf8.h"

namespace libkorvel::ipc {

namespace json = qel_common::json;

struct KeyboardKeyShape {
    using value_type = movra::KeyboardKey;
    static constexpr json::NameTable<movra::kKeyCount> names{movra::kKeyNames};

    template <typename S>
    static bool read(S& src, movra::KeyboardKey& out) {
        std::size_t index = 0;
        std::string_view name;
        switch (src.peek()) {
            case json::ValueKind::String:
                if (!src.read_string_view(name) || !names.find(name, index) ||
                    index >= movra::kPlainKeyCount) {
                    return false;
                }
                out = movra::KeyboardKey::named(static_cast<movra::Key>(index));
                return true;
            case json::ValueKind::Object: {
                typename S::ObjectCursor cursor;
                return json::open_single_member(src, cursor, names, index) &&
                       read_member(src, index, out) && json::close_single_member(src, cursor);
            }
            default:
                return false;
        }
    }

    static void write(json::JsonWriter& w, const movra::KeyboardKey& key);

  private:
    template <typename S>
    static bool read_member(S& src, std::size_t index, movra::KeyboardKey& out) {
        const auto key = static_cast<movra::Key>(index);
        if (key == movra::Key::Layout) {
            // Exactly one Unicode scalar value, however many bytes it takes.
            std::string_view text;
            if (!src.read_string_view(text) || qel_common::utf8_char_count(text) != 1) {
                return false;
            }
            std::size_t pos = 0;
            out = movra::KeyboardKey::layout(qel_common::next_code_point(text, pos));
            return true;
        }
        if (key == movra::Key::Raw) {
            std::uint16_t code = 0;
            if (!json::U16::read(src, code)) {
                return false;
            }
            out = movra::KeyboardKey::raw(code);
            return true;
        }
        out = movra::KeyboardKey::named(key);
        return json::read_unit_marker(src);
    }
};

using MouseButtonShape =
    json::NamedEnum<movra::MouseButton, movra::kMouseButtonNames.size(), movra::kMouseButtonNames>;

}  // namespace libkorvel::ipc
