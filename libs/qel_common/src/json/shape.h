#pragma once
// Shapes: one description per JSON form, each with a reader written once against the value
// source interface (JsonReader for the text, BufferReader for a held value) and a writer. A
// message type is assembled from shapes, so its text reader, its held-value reader and its
// writer are the same code and cannot drift apart.
//
// A shape is a type with
//   using value_type = ...;
//   template <class Source> static bool read(Source&, value_type&);   // false rejects
//   static void write(JsonWriter&, const value_type&);
// and optionally `static constexpr MissingContent missing_content` (see tagged_shape.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel_common/src/json/number.h"
#include "qel_common/src/json/reader.h"
#include "qel_common/src/json/writer.h"
#include "qel_common/src/string_map.h"

namespace qel_common::json {

// What a tagged value in object form yields when it has a tag and no content.
enum class MissingContent : std::uint8_t {
    Reject,  // the value is rejected
    Unit,    // a variant without content: the variant itself
    Absent,  // a variant with optional content: the variant with its content absent
};

template <typename Shape>
constexpr MissingContent missing_content_of() {
    if constexpr (requires { Shape::missing_content; }) {
        return Shape::missing_content;
    } else {
        return MissingContent::Reject;
    }
}

// No content: null when it is present at all.
struct Unit {
    using value_type = std::monostate;
    static constexpr MissingContent missing_content = MissingContent::Unit;
    template <typename S>
    static bool read(S& src, std::monostate&) {
        return src.read_null();
    }
    static void write(JsonWriter& w, std::monostate) { w.null(); }
};

struct Bool {
    using value_type = bool;
    template <typename S>
    static bool read(S& src, bool& out) {
        return src.read_bool(out);
    }
    static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

// An integer of the type's range, written without fraction and exponent.
template <typename Int>
struct Integer {
    using value_type = Int;
    template <typename S>
    static bool read(S& src, Int& out) {
        JsonNumber n;
        return src.read_number(n) && n.to_integer(out);
    }
    static void write(JsonWriter& w, Int v) { w.integer(v); }
};
using I32 = Integer<std::int32_t>;
using U32 = Integer<std::uint32_t>;
using I64 = Integer<std::int64_t>;
using U64 = Integer<std::uint64_t>;
using U16 = Integer<std::uint16_t>;

struct Text {
    using value_type = std::string;
    template <typename S>
    static bool read(S& src, std::string& out) {
        return src.read_string(out);
    }
    static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

// Bytes as an array of integers 0 to 255.
struct Bytes {
    using value_type = std::vector<std::uint8_t>;
    template <typename S>
    static bool read(S& src, value_type& out) {
        typename S::ArrayCursor cursor;
        if (!src.begin_array(cursor)) {
            return false;
        }
        out.clear();
        int r;
        while ((r = src.next_element(cursor)) == 1) {
            JsonNumber n;
            std::uint8_t b;
            if (!src.read_number(n) || !n.to_integer(b)) {
                return false;
            }
            if (out.empty()) {
                out.reserve(16);  // a fixed first step, never a length the input announces
            }
            out.push_back(b);
        }
        return r == 0;
    }
    static void write(JsonWriter& w, const value_type& v) { w.bytes(v); }
};

// Bytes given either as an array of integers 0 to 255 or as a string, whose UTF-8 bytes are
// taken; always written as the array.
struct TextOrBytes {
    using value_type = std::vector<std::uint8_t>;
    template <typename S>
    static bool read(S& src, value_type& out) {
        if (src.peek() == ValueKind::String) {
            std::string_view text;
            if (!src.read_string_view(text)) {
                return false;
            }
            out.assign(text.begin(), text.end());
            return true;
        }
        return Bytes::read(src, out);
    }
    static void write(JsonWriter& w, const value_type& v) { w.bytes(v); }
};

// null for absent, otherwise the inner shape. The holder is std::optional, or any type with
// the same reset, emplace, bool and dereference operations (see optional_box.h).
template <template <typename> class Holder, typename Inner>
struct OptionalIn {
    using value_type = Holder<typename Inner::value_type>;
    static constexpr MissingContent missing_content = MissingContent::Absent;
    template <typename S>
    static bool read(S& src, value_type& out) {
        if (src.peek() == ValueKind::Null) {
            out.reset();
            return src.read_null();
        }
        return Inner::read(src, out.emplace());
    }
    static void write(JsonWriter& w, const value_type& v) {
        if (v) {
            Inner::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <typename Inner>
using Optional = OptionalIn<std::optional, Inner>;

// An array of exactly as many elements as there are shapes, read in order. Two elements make a
// std::pair, any other number a std::tuple.
namespace detail {
template <typename... T>
struct TupleOf {
    using type = std::tuple<T...>;
};
template <typename A, typename B>
struct TupleOf<A, B> {
    using type = std::pair<A, B>;
};
}  // namespace detail

template <typename... Elements>
struct Tuple {
    using value_type = typename detail::TupleOf<typename Elements::value_type...>::type;
    template <typename S>
    static bool read(S& src, value_type& out) {
        typename S::ArrayCursor cursor;
        if (!src.begin_array(cursor)) {
            return false;
        }
        return read_elements(src, cursor, out, std::index_sequence_for<Elements...>{}) &&
               src.next_element(cursor) == 0;
    }
    static void write(JsonWriter& w, const value_type& v) {
        w.raw('[');
        write_elements(w, v, std::index_sequence_for<Elements...>{});
        w.raw(']');
    }

  private:
    using Shapes = std::tuple<Elements...>;
    template <typename S, std::size_t... I>
    static bool read_elements(S& src, typename S::ArrayCursor& cursor, value_type& out,
                              std::index_sequence<I...>) {
        return ((src.next_element(cursor) == 1 &&
                 std::tuple_element_t<I, Shapes>::read(src, std::get<I>(out))) &&
                ...);
    }
    template <std::size_t... I>
    static void write_elements(JsonWriter& w, const value_type& v, std::index_sequence<I...>) {
        ((I == 0 ? void() : w.raw(','), std::tuple_element_t<I, Shapes>::write(w, std::get<I>(v))),
         ...);
    }
};

// An array of any length, also empty.
template <typename Element>
struct List {
    using value_type = std::vector<typename Element::value_type>;
    template <typename S>
    static bool read(S& src, value_type& out) {
        typename S::ArrayCursor cursor;
        if (!src.begin_array(cursor)) {
            return false;
        }
        out.clear();
        int r;
        while ((r = src.next_element(cursor)) == 1) {
            out.emplace_back();
            if (!Element::read(src, out.back())) {
                return false;
            }
        }
        return r == 0;
    }
    static void write(JsonWriter& w, const value_type& v) {
        w.raw('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) {
                w.raw(',');
            }
            first = false;
            Element::write(w, e);
        }
        w.raw(']');
    }
};

// An object read as a map from its member names; a name given twice keeps its later value.
// Written in the map's own iteration order.
template <typename MapType, typename ValueShape>
struct Map {
    using value_type = MapType;
    template <typename S>
    static bool read(S& src, value_type& out) {
        typename S::ObjectCursor cursor;
        if (!src.begin_object(cursor)) {
            return false;
        }
        if constexpr (std::is_same_v<MapType, StringMap>) {
            return read_entries(src, cursor, out);
        } else {
            out.clear();
            std::string_view key;
            int r;
            // The entry after the one placed last: where a key that follows it in order goes.
            auto next = out.end();
            while ((r = src.next_key(cursor, key)) == 1) {
                // The value is read straight into its entry; a key given again is overwritten by
                // the later value. A key whose place is next to the one before it is placed
                // without a search of the whole map, checked against its two neighbours only.
                const auto placed = out.try_emplace(next, std::string(key));
                next = std::next(placed);
                if (!ValueShape::read(src, placed->second)) {
                    return false;
                }
            }
            return r == 0;
        }
    }
    static void write(JsonWriter& w, const value_type& v) {
        w.raw('{');
        bool first = true;
        for (const auto& [key, value] : v) {
            if (!first) {
                w.raw(',');
            }
            first = false;
            w.string(key);
            w.raw(':');
            ValueShape::write(w, value);
        }
        w.raw('}');
    }

  private:
    // The entries are read in arrival order into the strings of a map let go before (keeping
    // their memory), then put in key order at once.
    template <typename S>
    static bool read_entries(S& src, typename S::ObjectCursor& cursor, StringMap& out) {
        StringMapEntries entries = out.release_entries();
        if (entries.empty())
            entries = take_spare_entries();
        std::size_t count = 0;
        std::string_view key;
        int r;
        while ((r = src.next_key(cursor, key)) == 1) {
            if (count == entries.size())
                entries.emplace_back();
            auto& [entry_key, entry_value] = entries[count++];
            entry_key.assign(key);
            if (!ValueShape::read(src, entry_value)) {
                r = -1;
                break;
            }
        }
        entries.resize(count);
        if (r != 0) {
            give_spare_entries(std::move(entries));
            return false;
        }
        out = StringMap::from_arrivals(std::move(entries));
        return true;
    }
};

// The shape a value type takes when a description names none.
template <typename T>
struct DefaultShapeOf;
template <>
struct DefaultShapeOf<bool> {
    using type = Bool;
};
template <>
struct DefaultShapeOf<std::int32_t> {
    using type = I32;
};
template <>
struct DefaultShapeOf<std::uint32_t> {
    using type = U32;
};
template <>
struct DefaultShapeOf<std::int64_t> {
    using type = I64;
};
template <>
struct DefaultShapeOf<std::uint64_t> {
    using type = U64;
};
template <>
struct DefaultShapeOf<std::uint16_t> {
    using type = U16;
};
template <>
struct DefaultShapeOf<std::string> {
    using type = Text;
};
template <>
struct DefaultShapeOf<std::vector<std::uint8_t>> {
    using type = Bytes;
};
template <typename T>
struct DefaultShapeOf<std::optional<T>> {
    using type = Optional<typename DefaultShapeOf<T>::type>;
};
template <typename A, typename B>
struct DefaultShapeOf<std::pair<A, B>> {
    using type = Tuple<typename DefaultShapeOf<A>::type, typename DefaultShapeOf<B>::type>;
};
template <typename... T>
struct DefaultShapeOf<std::tuple<T...>> {
    using type = Tuple<typename DefaultShapeOf<T>::type...>;
};
template <typename T>
struct DefaultShapeOf<std::vector<T>> {
    using type = List<typename DefaultShapeOf<T>::type>;
};
template <typename V>
struct DefaultShapeOf<std::map<std::string, V>> {
    using type = Map<std::map<std::string, V>, typename DefaultShapeOf<V>::type>;
};
template <typename T>
requires requires {
    typename T::json_shape;
}
struct DefaultShapeOf<T> {
    using type = typename T::json_shape;
};
template <typename T>
using DefaultShape = typename DefaultShapeOf<T>::type;

}  // namespace qel_common::json
