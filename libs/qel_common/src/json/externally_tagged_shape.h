#pragma once
// Enumerations written as a one-member object {name: content}, or as the bare name for a
// variant without content. Used where a message carries such a value (a transfer result).

#include <string_view>
#include <variant>

#include "qel_common/src/json/tagged_shape.h"

namespace qel_common::json {

template <typename V>
struct ExternallyTagged;

template <typename... Alternatives>
struct ExternallyTagged<std::variant<Alternatives...>> {
    using value_type = std::variant<Alternatives...>;
    using Tagged = TaggedEnum<value_type>;
    static constexpr std::size_t N = sizeof...(Alternatives);

    // A string names a variant without content; an object has exactly one member, whose name
    // is the variant and whose value is its content (the unit marker for a variant without).
    template <typename S>
    static bool read(S& src, value_type& out) {
        std::size_t index = 0;
        std::string_view name;
        switch (src.peek()) {
            case ValueKind::String:
                return src.read_string_view(name) && Tagged::names.find(name, index) &&
                       Tagged::missing[index] == MissingContent::Unit &&
                       Tagged::read_missing(index, out);
            case ValueKind::Object: {
                typename S::ObjectCursor cursor;
                if (!open_single_member(src, cursor, Tagged::names, index)) {
                    return false;
                }
                bool ok = Tagged::missing[index] == MissingContent::Unit
                              ? read_unit_marker(src) && Tagged::read_missing(index, out)
                              : Tagged::read_content(index, src, out);
                return ok && close_single_member(src, cursor);
            }
            default:
                return false;
        }
    }

    static void write(JsonWriter& w, const value_type& v) {
        std::visit(
            [&](const auto& alternative) {
                using A = std::remove_cvref_t<decltype(alternative)>;
                if constexpr (A::missing_content == MissingContent::Unit) {
                    w.raw('"');
                    w.raw(A::name);
                    w.raw('"');
                } else {
                    w.raw("{\"");
                    w.raw(A::name);
                    w.raw("\":");
                    A::shape::write(w, alternative.value);
                    w.raw('}');
                }
            },
            v);
    }
};

}  // namespace qel_common::json
