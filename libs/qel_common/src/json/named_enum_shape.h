#pragma once
// Enumerations without content held as a C++ enum whose values are the positions in a list of
// names: written as the bare name, "Left"; read from the bare name or from a one-member object
// whose member is the name and whose value is the unit marker, {"Left":null}. Names are matched
// exactly, case included.

#include <array>
#include <cstddef>
#include <string_view>

#include "qel_common/src/json/name_table.h"
#include "qel_common/src/json/shape.h"
#include "qel_common/src/json/tagged_shape.h"

namespace qel_common::json {

template <typename Enum, std::size_t N, const std::array<std::string_view, N>& Names>
struct NamedEnum {
    using value_type = Enum;
    static constexpr NameTable<N> names{Names};

    template <typename S>
    static bool read(S& src, Enum& out) {
        std::size_t index = 0;
        std::string_view name;
        switch (src.peek()) {
            case ValueKind::String:
                if (!src.read_string_view(name) || !names.find(name, index)) {
                    return false;
                }
                break;
            case ValueKind::Object: {
                typename S::ObjectCursor cursor;
                if (!open_single_member(src, cursor, names, index) || !read_unit_marker(src) ||
                    !close_single_member(src, cursor)) {
                    return false;
                }
                break;
            }
            default:
                return false;
        }
        out = static_cast<Enum>(index);
        return true;
    }

    static void write(JsonWriter& w, Enum value) {
        w.raw('"');
        w.raw(Names[static_cast<std::size_t>(value)]);
        w.raw('"');
    }
};

}  // namespace qel_common::json
