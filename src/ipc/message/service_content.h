/*
 * Describes three separate message families. Portable-service requests and custom events are
 * std::variant types whose alternative is chosen by the tag, while PrivacyModeStateShape maps tags
 * onto the plain enum PrivacyModeState. The content of Mouse and Pointer is a Tuple, so the place
 * of a value, not a name, tells what it is, and a new value in the middle would shift those after
 * it.
 */
#pragma once
// The portable-service requests, the privacy-mode state and the whiteboard events of the message
// set, each described once per variant.

#include <cstdint>
#include <string>
#include <variant>

#include "qel_common/src/json/float_shape.h"
#include "qel_common/src/json/record_shape.h"
#include "qel_common/src/json/tagged_shape.h"
#include "src/privacy_mode/privacy_mode_state.h"

namespace libkorvel::ipc {

namespace json = qel_common::json;

namespace portable_service {
using namespace qel_common::json;  // shapes
using Ping = UnitVariant<"Ping">;
using Pong = UnitVariant<"Pong">;
using ConnCount = Variant<"ConnCount", Optional<U64>>;
using Mouse = Variant<"Mouse", Tuple<Bytes, I32, Text, U32, Bool, Bool>>;
using Pointer = Variant<"Pointer", Tuple<Bytes, I32>>;
using Key = Variant<"Key", Bytes>;
using RequestStart = UnitVariant<"RequestStart">;
using WillClose = UnitVariant<"WillClose">;
using CmShowElevation = Variant<"CmShowElevation", Bool>;
}  // namespace portable_service
using DataPortableService =
    std::variant<portable_service::Ping, portable_service::Pong, portable_service::ConnCount,
                 portable_service::Mouse, portable_service::Pointer, portable_service::Key,
                 portable_service::RequestStart, portable_service::WillClose,
                 portable_service::CmShowElevation>;

using PrivacyModeStateShape =
    json::TaggedUnitEnum<PrivacyModeState, std::variant<json::UnitVariant<"OffSucceeded">,
                                                        json::UnitVariant<"OffByPeer">,
                                                        json::UnitVariant<"OffUnknown">>>;

// The float members make equality follow floating-point rules: a Cursor whose x is NaN is not
// equal even to itself.
struct Cursor {
    float x = 0;
    float y = 0;
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

}  // namespace libkorvel::ipc

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::Cursor> {
    using R = libkorvel::ipc::Cursor;
    // Keep the struct's order: the Cursor variant takes this record with kObjectOrArrayRecord, and
    // an array has no member names to tell x from y.
    static constexpr auto fields =
        std::make_tuple(field<Float32>("x", &R::x), field<Float32>("y", &R::y),
                        field("argb", &R::argb), field("btns", &R::btns), field("text", &R::text));
};

namespace libkorvel::ipc {

namespace custom_event {
using Cursor = json::Variant<"Cursor", json::Record<ipc::Cursor, json::kObjectOrArrayRecord>>;
using Clear = json::UnitVariant<"Clear">;
using Exit = json::UnitVariant<"Exit">;
}  // namespace custom_event
using CustomEvent = std::variant<custom_event::Cursor, custom_event::Clear, custom_event::Exit>;

}  // namespace libkorvel::ipc
