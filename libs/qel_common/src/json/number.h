#pragma once
// A JSON number as the message readers classify it. Only a number written without fraction and
// exponent is an integer, and only when it fits one of the two ranges; "-0", "1.0", "1e2" and
// integers beyond both ranges are floats, so no integer field ever takes them.

#include <concepts>
#include <cstdint>
#include <limits>

namespace qel_common::json {

struct JsonNumber {
    enum class Class : std::uint8_t {
        Unsigned,  // 0 to 18446744073709551615, no leading "-"
        Negative,  // -9223372036854775808 to -1
        Float,     // everything else
    };

    Class kind = Class::Unsigned;
    std::uint64_t u = 0;  // for Unsigned
    std::int64_t i = 0;   // for Negative
    double f = 0.0;       // for Float

    static JsonNumber unsigned_integer(std::uint64_t v) { return {Class::Unsigned, v, 0, 0.0}; }
    static JsonNumber negative_integer(std::int64_t v) { return {Class::Negative, 0, v, 0.0}; }
    static JsonNumber floating(double v) { return {Class::Float, 0, 0, v}; }

    // The integer as the given type, or false when the number is a float or out of its range.
    template <std::integral Int>
    bool to_integer(Int& out) const {
        if (kind == Class::Unsigned) {
            if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                return false;
            }
            out = static_cast<Int>(u);
            return true;
        }
        if constexpr (std::is_signed_v<Int>) {
            if (kind == Class::Negative &&
                i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
                out = static_cast<Int>(i);
                return true;
            }
        }
        return false;
    }

    // Any number as a 32-bit float: integers convert directly to the nearest float, other
    // numbers through their 64-bit value.
    float to_float32() const {
        switch (kind) {
            case Class::Unsigned:
                return static_cast<float>(u);
            case Class::Negative:
                return static_cast<float>(i);
            case Class::Float:
                break;
        }
        // Beyond the largest float plus half its last step the nearest float is an infinity;
        // the plain conversion would be undefined there.
        constexpr double overflow = 0x1.ffffffp127;
        if (f >= overflow) {
            return std::numeric_limits<float>::infinity();
        }
        if (f <= -overflow) {
            return -std::numeric_limits<float>::infinity();
        }
        return static_cast<float>(f);
    }

    friend bool operator==(const JsonNumber& a, const JsonNumber& b) {
        if (a.kind != b.kind) {
            return false;
        }
        switch (a.kind) {
            case Class::Unsigned:
                return a.u == b.u;
            case Class::Negative:
                return a.i == b.i;
            case Class::Float:
                break;
        }
        return a.f == b.f;
    }
};

}  // namespace qel_common::json
