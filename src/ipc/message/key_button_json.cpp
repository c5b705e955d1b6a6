/*
 * Writes one key as the JSON text that KeyboardKeyShape::read parses, with the key's kind choosing
 * between a one-member object and a bare name.
 */
#include "src/ipc/message/key_button_json.h"

#include <string>

namespace libkorvel::ipc {

void KeyboardKeyShape::write(json::JsonWriter& w, const movra::KeyboardKey& key) {
    switch (key.key) {
        case movra::Key::Layout: {
            std::string character;
            qel_common::append_utf8(character, key.character);
            w.raw("{\"Layout\":");
            w.string(character);
            w.raw('}');
            return;
        }
        case movra::Key::Raw:
            w.raw("{\"Raw\":");
            w.integer(key.code);
            w.raw('}');
            return;
        default:
            // The name goes out between raw quotes without escaping, so key_name must return text
            // that needs none.
            w.raw('"');
            w.raw(movra::key_name(key.key));
            w.raw('"');
            return;
    }
}

}  // namespace libkorvel::ipc
