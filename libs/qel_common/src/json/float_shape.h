#pragma once
// 32-bit floats in messages: read from any number (an integer converts straight to the nearest
// float, anything else through its 64-bit value) and written with the shortest digits that read
// back to the same float, in plain notation up to 13 digits before the point and in exponent
// notation beyond that or below 10^-6. A value that is not a number or is infinite is written
// as null, which no reader of a float takes.

#include <cmath>
#include <string>

#include "qel_common/src/json/shape.h"

namespace qel_common::json {

// Appends the text of a float as described above.
void write_float32(JsonWriter& w, float value);

struct Float32 {
    using value_type = float;
    template <typename S>
    static bool read(S& src, float& out) {
        JsonNumber n;
        // An infinite double is a number beyond the double range; no float field takes it.
        if (!src.read_number(n) || (n.kind == JsonNumber::Class::Float && !std::isfinite(n.f))) {
            return false;
        }
        out = n.to_float32();
        return true;
    }
    static void write(JsonWriter& w, float v) { write_float32(w, v); }
};

}  // namespace qel_common::json
