/*
 * Converts between JsonNumber and the number kinds of a held value, and compares held values. The
 * number's class becomes the node's kind, which from then on tells which member of the scalar_
 * union is the live one, so 64-bit integers keep their exact value.
 */
#include "qel_common/src/json/buffered_value.h"

namespace qel_common::json {

BufferedJsonValue BufferedJsonValue::number(const JsonNumber& n) {
    BufferedJsonValue v;
    switch (n.kind) {
        case JsonNumber::Class::Unsigned:
            v.kind_ = Kind::Unsigned;
            v.scalar_.u = n.u;
            break;
        case JsonNumber::Class::Negative:
            v.kind_ = Kind::Negative;
            v.scalar_.i = n.i;
            break;
        case JsonNumber::Class::Float:
            v.kind_ = Kind::Float;
            v.scalar_.f = n.f;
            break;
    }
    return v;
}

// Requires a number kind, as BufferReader::read_number checks first; the default branch takes
// whatever is not an integer as Float.
JsonNumber BufferedJsonValue::as_number() const {
    switch (kind_) {
        case Kind::Unsigned:
            return JsonNumber::unsigned_integer(scalar_.u);
        case Kind::Negative:
            return JsonNumber::negative_integer(scalar_.i);
        default:
            return JsonNumber::floating(scalar_.f);
    }
}

// Kinds must match first, so 1 and 1.0 differ. Arrays and objects compare recursively in written
// order: {"a":1,"b":2} is not equal to {"b":2,"a":1}.
bool operator==(const BufferedJsonValue& a, const BufferedJsonValue& b) {
    if (a.kind_ != b.kind_) {
        return false;
    }
    switch (a.kind_) {
        case BufferedJsonValue::Kind::Null:
            return true;
        case BufferedJsonValue::Kind::Bool:
            return a.scalar_.b == b.scalar_.b;
        case BufferedJsonValue::Kind::Unsigned:
        case BufferedJsonValue::Kind::Negative:
        case BufferedJsonValue::Kind::Float:
            return a.as_number() == b.as_number();
        case BufferedJsonValue::Kind::String:
            return a.string_ == b.string_ && a.lone_surrogate_ == b.lone_surrogate_;
        case BufferedJsonValue::Kind::Array:
            return a.array_ == b.array_;
        case BufferedJsonValue::Kind::Object:
            return a.object_ == b.object_;
    }
    return false;
}

}  // namespace qel_common::json
