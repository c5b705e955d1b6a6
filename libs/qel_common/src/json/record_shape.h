#pragma once
// Records: a C++ struct described once as a list of named fields (name, member, shape), read
// as a JSON object whose members may come in any order, and written with its fields in
// declaration order.
//
//   template <> struct RecordFields<Login> {
//       static constexpr auto fields = std::make_tuple(field("id", &Login::id), ...);
//   };

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "qel_common/src/json/shape.h"

namespace qel_common::json {

template <typename T, typename M, typename S>
struct FieldDesc {
    using record_type = T;
    using member_type = M;
    using shape = S;
    std::string_view name;
    M T::*member;
    // Written only when the value is not empty (a text or container member).
    bool omit_when_empty = false;
};

namespace detail {
template <typename Shape, typename M>
struct ShapeOr {
    using type = Shape;
};
template <typename M>
struct ShapeOr<void, M> {
    using type = DefaultShape<M>;
};
}  // namespace detail

// A field whose shape is the member type's default shape, or the one given.
template <typename Shape = void, typename T, typename M>
constexpr auto field(std::string_view name, M T::*member) {
    using S = typename detail::ShapeOr<Shape, M>::type;
    static_assert(std::is_same_v<typename S::value_type, M>, "the shape must hold the member type");
    return FieldDesc<T, M, S>{name, member};
}

// A field that the writer leaves out while its value is empty.
template <typename Shape = void, typename T, typename M>
constexpr auto field_omitted_when_empty(std::string_view name, M T::*member) {
    auto f = field<Shape>(name, member);
    f.omit_when_empty = true;
    return f;
}

// Specialise with `static constexpr auto fields = std::make_tuple(field(...), ...);`.
template <typename T>
struct RecordFields;

namespace detail {

template <typename Fields, std::size_t... I>
constexpr auto field_names(const Fields& fields, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).name...};
}

// The index of the field with that name, trying the expected one first (writers put fields in
// declaration order), or N when no field has it.
template <std::size_t N>
inline std::size_t find_field(const std::array<std::string_view, N>& names, std::string_view key,
                              std::size_t expected) {
    if (expected < N && names[expected] == key) {
        return expected;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) {
            return i;
        }
    }
    return N;
}

}  // namespace detail

// How a record may be written, beyond the object with its fields in any order.
struct RecordRules {
    // Also an array of the field values in declaration order.
    bool array_form = false;
    // A missing field (or array element) keeps the member's default instead of rejecting.
    bool fields_optional = false;
};
// An object only, every field required.
inline constexpr RecordRules kObjectRecord{};
// An object or an array of exactly one value per field, every field required.
inline constexpr RecordRules kObjectOrArrayRecord{true, false};
// An object or an array of at most one value per field; what is missing keeps its default.
inline constexpr RecordRules kDefaultedRecord{true, true};

// A record: a field given twice is always rejected, and members of other names are skipped
// with their values.
template <typename T, RecordRules Rules = kObjectRecord>
struct Record {
    using value_type = T;
    static constexpr auto& fields = RecordFields<T>::fields;
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    static_assert(N <= 32);
    static constexpr auto names = detail::field_names(fields, std::make_index_sequence<N>{});

    template <typename S>
    static bool read(S& src, T& out) {
        if constexpr (Rules.array_form) {
            if (src.peek() == ValueKind::Array) {
                return read_array(src, out);
            }
        }
        typename S::ObjectCursor cursor;
        if (!src.begin_object(cursor)) {
            return false;
        }
        std::uint32_t seen = 0;
        std::size_t expected = 0;
        std::string_view key;
        int r;
        while ((r = src.next_key(cursor, key)) == 1) {
            std::size_t index = detail::find_field(names, key, expected);
            if (index == N) {
                if (!src.skip()) {
                    return false;
                }
                continue;
            }
            std::uint32_t bit = std::uint32_t{1} << index;
            if (seen & bit) {
                return false;
            }
            seen |= bit;
            if (!read_field(src, out, index, std::make_index_sequence<N>{})) {
                return false;
            }
            expected = index + 1;
        }
        constexpr std::uint32_t all = N == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << N) - 1;
        return r == 0 && (Rules.fields_optional || seen == all);
    }

    static void write(JsonWriter& w, const T& v) {
        w.raw('{');
        bool first = true;
        write_fields(w, v, first, std::make_index_sequence<N>{});
        w.raw('}');
    }

    template <typename S, std::size_t... I>
    static bool read_field(S& src, T& out, std::size_t index, std::index_sequence<I...>) {
        bool ok = false;
        (void)((index == I ? (ok = read_one<I>(src, out), true) : false) || ...);
        return ok;
    }

  private:
    template <typename S>
    static bool read_array(S& src, T& out) {
        typename S::ArrayCursor cursor;
        if (!src.begin_array(cursor)) {
            return false;
        }
        std::size_t count = 0;
        int r;
        while ((r = src.next_element(cursor)) == 1) {
            if (count == N || !read_field(src, out, count, std::make_index_sequence<N>{})) {
                return false;
            }
            ++count;
        }
        return r == 0 && (Rules.fields_optional || count == N);
    }

    template <std::size_t I, typename S>
    static bool read_one(S& src, T& out) {
        const auto& f = std::get<I>(fields);
        using Shape = typename std::remove_cvref_t<decltype(f)>::shape;
        return Shape::read(src, out.*(f.member));
    }

    template <std::size_t... I>
    static void write_fields(JsonWriter& w, const T& v, bool& first, std::index_sequence<I...>) {
        ((write_one<I>(w, v, first)), ...);
    }
    template <std::size_t I>
    static void write_one(JsonWriter& w, const T& v, bool& first) {
        const auto& f = std::get<I>(fields);
        using Shape = typename std::remove_cvref_t<decltype(f)>::shape;
        const auto& value = v.*(f.member);
        if constexpr (requires { value.empty(); }) {
            if (f.omit_when_empty && value.empty()) {
                return;
            }
        }
        w.raw(first ? "\"" : ",\"");
        first = false;
        w.raw(f.name);
        w.raw("\":");
        Shape::write(w, value);
    }
};

template <typename T>
requires requires {
    RecordFields<T>::fields;
}
struct DefaultShapeOf<T> {
    using type = Record<T>;
};

}  // namespace qel_common::json
