#pragma once
// Tagged enumerations: a std::variant of Variant<Name, Shape> alternatives, read and written as
// {"t": name, "c": content}. Each alternative is the one description of its variant: its name,
// its content shape and, from the shape, what a missing "c" yields.
//
// Reading (the same rules for the message itself and for every enumeration nested in it):
// - object form: "t" and "c" in either order, other members skipped with their values, a
//   second "t" or "c" rejected, no "t" rejected; a missing "c" as the variant's content shape
//   says. A "c" before its "t" is held whole and read from the held value once the tag is known.
// - array form: exactly [tag, content], the content required even for a unit variant.
// - tag forms depend on where the enumeration's value is read from (read_object_tag and
//   read_array_tag): only a value that is itself inside a held content accepts {name: {}} and,
//   in the array form, the variant index.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "qel_common/src/json/buffer_reader.h"
#include "qel_common/src/json/fixed_string.h"
#include "qel_common/src/json/name_table.h"
#include "qel_common/src/json/shape.h"

namespace qel_common::json {

// One variant of a tagged enumeration. `value` holds the content (std::monostate for Unit).
template <FixedString Name, typename Shape>
struct Variant {
    using shape = Shape;
    static constexpr std::string_view name = Name.view();
    static constexpr MissingContent missing_content = missing_content_of<Shape>();
    typename Shape::value_type value{};
    friend bool operator==(const Variant&, const Variant&) = default;
};

template <FixedString Name>
using UnitVariant = Variant<Name, Unit>;

// The value that marks "no content" where a name stands as a member name (a tag object
// {name: null}, a key {Alt: null}): null; inside a held value also an empty object.
template <typename S>
bool read_unit_marker(S& src) {
    if constexpr (S::from_buffer) {
        if (src.peek() == ValueKind::Object) {
            typename S::ObjectCursor cursor;
            std::string_view key;
            return src.begin_object(cursor) && src.next_key(cursor, key) == 0;
        }
    }
    return src.read_null();
}

// An object of exactly one member whose name is one of `names`: open_single_member reads up to
// the member's value, which the caller then reads, and close_single_member the end.
template <typename S, std::size_t N>
bool open_single_member(S& src, typename S::ObjectCursor& cursor, const NameTable<N>& names,
                        std::size_t& index) {
    std::string_view name;
    return src.begin_object(cursor) && src.next_key(cursor, name) == 1 && names.find(name, index);
}
template <typename S>
bool close_single_member(S& src, typename S::ObjectCursor& cursor) {
    std::string_view name;
    return src.next_key(cursor, name) == 0;
}

// The value of "t": the name as a string, or an object with exactly one member, the name, whose
// value is the unit marker.
template <typename S, std::size_t N>
bool read_object_tag(S& src, const NameTable<N>& names, std::size_t& index) {
    switch (src.peek()) {
        case ValueKind::String: {
            std::string_view name;
            return src.read_string_view(name) && names.find(name, index);
        }
        case ValueKind::Object: {
            typename S::ObjectCursor cursor;
            return open_single_member(src, cursor, names, index) && read_unit_marker(src) &&
                   close_single_member(src, cursor);
        }
        default:
            return false;
    }
}

// The first element of the array form: the name as a string; inside a held value also the
// variant index as an unsigned integer.
template <typename S, std::size_t N>
bool read_array_tag(S& src, const NameTable<N>& names, std::size_t& index) {
    if constexpr (S::from_buffer) {
        if (src.peek() == ValueKind::Number) {
            JsonNumber n;
            if (!src.read_number(n) || n.kind != JsonNumber::Class::Unsigned || n.u >= N) {
                return false;
            }
            index = static_cast<std::size_t>(n.u);
            return true;
        }
    }
    std::string_view name;
    return src.read_string_view(name) && names.find(name, index);
}

template <typename V>
struct TaggedEnum;

template <typename... Alternatives>
struct TaggedEnum<std::variant<Alternatives...>> {
    using value_type = std::variant<Alternatives...>;
    static constexpr std::size_t N = sizeof...(Alternatives);
    static constexpr NameTable<N> names{std::array<std::string_view, N>{Alternatives::name...}};
    static constexpr std::array<MissingContent, N> missing{Alternatives::missing_content...};

    template <typename S>
    static bool read(S& src, value_type& out) {
        switch (src.peek()) {
            case ValueKind::Object:
                return read_object(src, out);
            case ValueKind::Array:
                return read_array(src, out);
            default:
                return false;
        }
    }

    static void write(JsonWriter& w, const value_type& v) {
        std::visit(
            [&](const auto& alternative) {
                using A = std::remove_cvref_t<decltype(alternative)>;
                w.raw("{\"t\":\"");
                w.raw(A::name);
                if constexpr (A::missing_content == MissingContent::Unit) {
                    w.raw("\"}");
                } else {
                    w.raw("\",\"c\":");
                    A::shape::write(w, alternative.value);
                    w.raw('}');
                }
            },
            v);
    }

    // The content of the variant at `index`, read from src into out.
    template <typename S>
    static bool read_content(std::size_t index, S& src, value_type& out) {
        return content_readers<S>[index](src, out);
    }

    // The value that a tag without content yields, or false when the variant needs content.
    static bool read_missing(std::size_t index, value_type& out) {
        if (missing[index] == MissingContent::Reject) {
            return false;
        }
        default_makers[index](out);
        return true;
    }

    // The variant at `index` with a default content.
    static void make_default(std::size_t index, value_type& out) { default_makers[index](out); }

  private:
    template <typename S, std::size_t I>
    static bool read_alternative(S& src, value_type& out) {
        using A = std::variant_alternative_t<I, value_type>;
        auto& alternative = out.template emplace<I>();
        return A::shape::read(src, alternative.value);
    }
    template <typename S, std::size_t... I>
    static constexpr auto make_content_readers(std::index_sequence<I...>) {
        return std::array<bool (*)(S&, value_type&), N>{&read_alternative<S, I>...};
    }
    template <typename S>
    static constexpr auto content_readers = make_content_readers<S>(std::make_index_sequence<N>{});

    template <std::size_t I>
    static void make_default(value_type& out) {
        out.template emplace<I>();
    }
    template <std::size_t... I>
    static constexpr auto make_default_makers(std::index_sequence<I...>) {
        return std::array<void (*)(value_type&), N>{&make_default<I>...};
    }
    static constexpr auto default_makers = make_default_makers(std::make_index_sequence<N>{});

    enum class Member { Tag, Content, Other };
    static Member classify(std::string_view key) {
        if (key.size() == 1) {
            if (key[0] == 't')
                return Member::Tag;
            if (key[0] == 'c')
                return Member::Content;
        }
        return Member::Other;
    }

    // After the content: the remaining members, none of them "t" or "c".
    template <typename S>
    static bool finish_object(S& src, typename S::ObjectCursor& cursor) {
        std::string_view key;
        int r;
        while ((r = src.next_key(cursor, key)) == 1) {
            if (classify(key) != Member::Other || !src.skip()) {
                return false;
            }
        }
        return r == 0;
    }

    template <typename S>
    static bool read_object(S& src, value_type& out) {
        typename S::ObjectCursor cursor;
        if (!src.begin_object(cursor)) {
            return false;
        }
        std::string_view key;
        Member first;
        for (;;) {
            if (src.next_key(cursor, key) != 1) {
                return false;  // the object ended without "t"
            }
            first = classify(key);
            if (first != Member::Other) {
                break;
            }
            if (!src.skip()) {
                return false;
            }
        }
        std::size_t index = 0;
        if (first == Member::Tag) {
            if (!read_object_tag(src, names, index)) {
                return false;
            }
            for (;;) {
                int r = src.next_key(cursor, key);
                if (r < 0) {
                    return false;
                }
                if (r == 0) {
                    return read_missing(index, out);
                }
                Member m = classify(key);
                if (m == Member::Tag) {
                    return false;
                }
                if (m == Member::Content) {
                    break;
                }
                if (!src.skip()) {
                    return false;
                }
            }
            return read_content(index, src, out) && finish_object(src, cursor);
        }

        // The content came first: hold it whole until the tag names its reader.
        BufferedJsonValue held_here;
        BufferedJsonValue* held;
        if constexpr (S::from_buffer) {
            held = src.current();
        } else {
            if (!src.hold(held_here)) {
                return false;
            }
            held = &held_here;
        }
        for (;;) {
            if (src.next_key(cursor, key) != 1) {
                return false;  // no tag
            }
            Member m = classify(key);
            if (m == Member::Content) {
                return false;
            }
            if (m == Member::Tag) {
                break;
            }
            if (!src.skip()) {
                return false;
            }
        }
        if (!read_object_tag(src, names, index)) {
            return false;
        }
        BufferReader content(*held);
        return read_content(index, content, out) && finish_object(src, cursor);
    }

    template <typename S>
    static bool read_array(S& src, value_type& out) {
        typename S::ArrayCursor cursor;
        std::size_t index = 0;
        return src.begin_array(cursor) && src.next_element(cursor) == 1 &&
               read_array_tag(src, names, index) && src.next_element(cursor) == 1 &&
               read_content(index, src, out) && src.next_element(cursor) == 0;
    }
};

// An enumeration of variants without content, held as a C++ enum whose values are the variant
// positions, read and written as the tagged value of `Variants` (a std::variant of UnitVariant).
template <typename Enum, typename Variants>
struct TaggedUnitEnum {
    using value_type = Enum;
    using Tagged = TaggedEnum<Variants>;
    template <typename S>
    static bool read(S& src, Enum& out) {
        Variants v;
        if (!Tagged::read(src, v)) {
            return false;
        }
        out = static_cast<Enum>(v.index());
        return true;
    }
    static void write(JsonWriter& w, Enum value) {
        Variants v;
        Tagged::make_default(static_cast<std::size_t>(value), v);
        Tagged::write(w, v);
    }
};

}  // namespace qel_common::json
