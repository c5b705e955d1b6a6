/*
 * Builds random values by following the compile-time description of a message. A call to generate
 * goes to the Generator specialisation for the shape, which calls generate again for nested shapes
 * until it reaches a leaf such as a number or a text. Variants go through VariantGenerator, which
 * fills either a requested alternative or a random one. The engine is passed by reference all the
 * way down, so adding, removing or reordering a draw changes every value generated after it.
 */
#pragma once
// Random values of any message shape, for the round-trip property: one generator per shape, so
// every variant - and every nested enumeration and record - is covered as it is added.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qel_common/src/json/externally_tagged_shape.h"
#include "qel_common/src/json/float_shape.h"
#include "qel_common/src/json/lenient_shape.h"
#include "qel_common/src/json/optional_box.h"
#include "qel_common/src/json/record_shape.h"
#include "qel_common/src/json/shape.h"
#include "qel_common/src/json/tagged_shape.h"
#include "qel_common/src/utf8.h"

namespace korvel::testing {

using Rng = std::mt19937_64;

// Left undefined on purpose of coverage: a shape without a specialisation stops the build instead
// of being skipped.
template <typename Shape>
struct Generator;

// Forwards to a class template because function templates cannot be partially specialised, which
// the list, map and record cases need.
template <typename Shape>
typename Shape::value_type generate(Rng& rng) {
    return Generator<Shape>::make(rng);
}

// True with probability 1/n; n must be at least 1. With n = 4 the draw is 0 to 3 and only 0
// counts.
inline bool one_in(Rng& rng, int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng) == 0;
}
// The upper bound of the distribution is inclusive, hence n - 1. n must not be 0, since the
// subtraction would wrap to the largest size_t.
inline std::size_t below(Rng& rng, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

template <>
struct Generator<qel_common::json::Unit> {
    static std::monostate make(Rng&) { return {}; }
};

template <>
struct Generator<qel_common::json::Bool> {
    static bool make(Rng& rng) { return one_in(rng, 2); }
};

template <typename Int>
struct Generator<qel_common::json::Integer<Int>> {
    static Int make(Rng& rng) {
        using L = std::numeric_limits<Int>;
        // Each limit, zero and the small range get one draw in six, and the full range gets the
        // other two. A uniform draw alone would hardly ever hit the limits of a wide type.
        switch (below(rng, 6)) {
            case 0:
                return L::min();
            case 1:
                return L::max();
            case 2:
                return 0;
            case 3:
                return static_cast<Int>(below(rng, 300));
            default:
                // The standard distribution does not accept 8-bit types, so Int has to be short or
                // wider.
                return std::uniform_int_distribution<Int>(L::min(), L::max())(rng);
        }
    }
};

// Texts mixing what the writer must escape with multi-byte UTF-8.
inline std::string random_text(Rng& rng) {
    static constexpr char32_t kPool[] = {
        U'a',  U'Z',    U'0',    U' ',    U'"',      U'\\',     U'/',          U'\n',
        U'\t', U'\x01', U'\x1f', U'\x7f', U'\u00e9', U'\u20ac', U'\U0001F600', U'\0'};
    std::string out;
    // Counts characters, not bytes: the maximum of 11 can take 44 bytes when each needs four. Zero
    // gives the empty text.
    std::size_t n = below(rng, 12);
    for (std::size_t i = 0; i < n; ++i) {
        qel_common::append_utf8(out, kPool[below(rng, std::size(kPool))]);
    }
    return out;
}

template <>
struct Generator<qel_common::json::Text> {
    static std::string make(Rng& rng) { return random_text(rng); }
};

inline std::vector<std::uint8_t> random_bytes(Rng& rng) {
    // Parentheses select the size constructor, giving 0 to 9 zero bytes that the loop overwrites.
    // Braces would make a one-element list.
    std::vector<std::uint8_t> out(below(rng, 10));
    for (auto& b : out)
        b = static_cast<std::uint8_t>(below(rng, 256));
    return out;
}
template <>
struct Generator<qel_common::json::Bytes> {
    static std::vector<std::uint8_t> make(Rng& rng) { return random_bytes(rng); }
};
template <>
struct Generator<qel_common::json::TextOrBytes> {
    // These bytes need not be valid UTF-8, so values that cannot be sent as text also occur.
    static std::vector<std::uint8_t> make(Rng& rng) { return random_bytes(rng); }
};

template <template <typename> class Holder, typename Inner>
struct Generator<qel_common::json::OptionalIn<Holder, Inner>> {
    static typename qel_common::json::OptionalIn<Holder, Inner>::value_type make(Rng& rng) {
        // Empty in a quarter of the draws; otherwise the inner value converts to the optional type
        // of the holder.
        if (one_in(rng, 4))
            return std::nullopt;
        return generate<Inner>(rng);
    }
};

template <typename... Elements>
struct Generator<qel_common::json::Tuple<Elements...>> {
    static typename qel_common::json::Tuple<Elements...>::value_type make(Rng& rng) {
        // Braced initialisation keeps the generation order left to right.
        return {generate<Elements>(rng)...};
    }
};

template <typename Element>
struct Generator<qel_common::json::List<Element>> {
    static typename qel_common::json::List<Element>::value_type make(Rng& rng) {
        typename qel_common::json::List<Element>::value_type out;
        // At most four elements, which keeps nested lists small while empty ones still turn up.
        std::size_t n = below(rng, 5);
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(generate<Element>(rng));
        return out;
    }
};

template <typename MapType, typename ValueShape>
struct Generator<qel_common::json::Map<MapType, ValueShape>> {
    static MapType make(Rng& rng) {
        MapType out;
        // This is the number of insertions, not the final size: a repeated key replaces the
        // earlier value, so the map can end up smaller.
        std::size_t n = below(rng, 6);
        // The key and the value are function arguments, whose evaluation order is unspecified, so
        // one seed can give different maps under different compilers.
        for (std::size_t i = 0; i < n; ++i)
            out.insert_or_assign(random_text(rng), generate<ValueShape>(rng));
        return out;
    }
};

template <typename T, qel_common::json::RecordRules Rules>
struct Generator<qel_common::json::Record<T, Rules>> {
    static T make(Rng& rng) {
        // Value-initialised first, because members not listed in RecordFields are not touched
        // afterwards.
        T out{};
        fill(rng, out, std::make_index_sequence<qel_common::json::Record<T, Rules>::N>{});
        return out;
    }
    template <std::size_t... I>
    static void fill(Rng& rng, T& out, std::index_sequence<I...>) {
        ((fill_one<I>(rng, out)), ...);
    }
    template <std::size_t I>
    static void fill_one(Rng& rng, T& out) {
        const auto& f = std::get<I>(qel_common::json::RecordFields<T>::fields);
        using Shape = typename std::remove_cvref_t<decltype(f)>::shape;
        // The shape comes from the field description and the target from its member pointer, so a
        // newly listed field is filled without a change here.
        out.*(f.member) = generate<Shape>(rng);
    }
};

// Kept apart from Generator so that a test can ask for a particular alternative through make_at.
template <typename V>
struct VariantGenerator {
    template <std::size_t I>
    static void make_one(Rng& rng, V& out) {
        using A = std::variant_alternative_t<I, V>;
        out.template emplace<I>().value = generate<typename A::shape>(rng);
    }
    // Turns a run-time index into a compile-time one. For index 2 the fold gets false for 0 and 1,
    // fills alternative 2, gets true and stops. An index beyond the last alternative matches
    // nothing and returns the default-constructed variant.
    template <std::size_t... I>
    static V make_at(Rng& rng, std::size_t index, std::index_sequence<I...>) {
        V out;
        (void)((index == I ? (make_one<I>(rng, out), true) : false) || ...);
        return out;
    }
    static V make_at(Rng& rng, std::size_t index) {
        return make_at(rng, index, std::make_index_sequence<std::variant_size_v<V>>{});
    }
    static V make(Rng& rng) { return make_at(rng, below(rng, std::variant_size_v<V>)); }
};

template <typename V>
struct Generator<qel_common::json::TaggedEnum<V>> : VariantGenerator<V> {};

template <typename Enum, typename Variants>
struct Generator<qel_common::json::TaggedUnitEnum<Enum, Variants>> {
    static Enum make(Rng& rng) {
        // Needs the enumerators numbered from 0, with one for each entry of Variants.
        return static_cast<Enum>(below(rng, std::variant_size_v<Variants>));
    }
};

template <typename Inner>
struct Generator<qel_common::json::Lenient<Inner>> : Generator<Inner> {};

// Finite floats only: a float that is not finite is written as null and does not read back.
template <>
struct Generator<qel_common::json::Float32> {
    static float make(Rng& rng) {
        // Includes both zeros, the largest finite float, the smallest normal one and, as 1e-45f,
        // the smallest subnormal. The two zeros compare equal, so an equality check does not
        // notice a lost sign.
        static constexpr float kEdges[] = {
            0.0f,  -0.0f, 1.5f,  0.1f,  1.0f / 3, -2.5f,         16777216.0f,     1099511627776.0f,
            1e13f, 1e12f, 1e-6f, 1e-7f, 1.5e-7f,  3.4028235e38f, 1.17549435e-38f, 1e-45f};
        if (one_in(rng, 2))
            return kEdges[below(rng, std::size(kEdges))];
        // Random bit patterns spread over all exponents, unlike a uniform draw over a range. An
        // exponent of all ones, 1 pattern in 256, means infinity or NaN and is drawn again.
        for (;;) {
            std::uint32_t bits = static_cast<std::uint32_t>(rng());
            float f;
            std::memcpy(&f, &bits, sizeof f);
            if (std::isfinite(f))
                return f;
        }
    }
};
// The value is a plain variant here too; where the tag goes in the text makes no difference to
// generating it.
template <typename V>
struct Generator<qel_common::json::ExternallyTagged<V>> : VariantGenerator<V> {};

}  // namespace korvel::testing
