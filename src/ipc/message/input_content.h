/*
 * Defines the input messages as variants of tagged alternatives: the JSON tag picks the
 * alternative, and the shape beside it reads and writes the content. KeyDown, KeyUp, KeyClick and
 * GetKeyState share KeyboardKeyShape, and Down, Up and Click share MouseButtonShape, so a change
 * to either shape reaches all the messages built on it. GetKeyState exists in two namespaces, with
 * a key in the request and a Bool in the response.
 */
#pragma once
// The keyboard, mouse and control requests of the message set, each a tagged enumeration
// described once per variant.

#include <cstdint>
#include <variant>

#include "qel_common/src/json/record_shape.h"
#include "qel_common/src/json/tagged_shape.h"
#include "src/ipc/message/key_button_json.h"

namespace libkorvel::ipc {

namespace keyboard {
using namespace qel_common::json;  // shapes
using Sequence = Variant<"Sequence", Text>;
using KeyDown = Variant<"KeyDown", KeyboardKeyShape>;
using KeyUp = Variant<"KeyUp", KeyboardKeyShape>;
using KeyClick = Variant<"KeyClick", KeyboardKeyShape>;
using GetKeyState = Variant<"GetKeyState", KeyboardKeyShape>;
}  // namespace keyboard
using DataKeyboard = std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp,
                                  keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {
using GetKeyState = json::Variant<"GetKeyState", json::Bool>;
}  // namespace keyboard_response
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;

namespace mouse {
using namespace qel_common::json;  // shapes
using MoveTo = Variant<"MoveTo", Tuple<I32, I32>>;
using MoveRelative = Variant<"MoveRelative", Tuple<I32, I32>>;
using Down = Variant<"Down", MouseButtonShape>;
using Up = Variant<"Up", MouseButtonShape>;
using Click = Variant<"Click", MouseButtonShape>;
using ScrollX = Variant<"ScrollX", I32>;
using ScrollY = Variant<"ScrollY", I32>;
using Refresh = UnitVariant<"Refresh">;
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up,
                               mouse::Click, mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

// The bounds are signed, so a range may begin below zero, such as minx -1920 with maxx 1920.
struct Resolution {
    std::int32_t minx = 0;
    std::int32_t maxx = 0;
    std::int32_t miny = 0;
    std::int32_t maxy = 0;
    friend bool operator==(const Resolution&, const Resolution&) = default;
};

}  // namespace libkorvel::ipc

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::Resolution> {
    using R = libkorvel::ipc::Resolution;
    // The order is minx, maxx, miny, maxy, not minx, miny. All four share one type, so a crossed
    // member pointer would still compile and exchange two bounds.
    static constexpr auto fields =
        std::make_tuple(field("minx", &R::minx), field("maxx", &R::maxx), field("miny", &R::miny),
                        field("maxy", &R::maxy));
};

namespace libkorvel::ipc {

namespace control {
using Resolution = json::Variant<"Resolution", json::Record<ipc::Resolution>>;
}  // namespace control
using DataControl = std::variant<control::Resolution>;

}  // namespace libkorvel::ipc
