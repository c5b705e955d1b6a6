#include "qel_common/src/json/buffered_value.h"

namespace qel_common::json {

BufferedJsonValue BufferedJsonValue::number(const JsonNumber& n) {
    switch (n.kind) {
        case JsonNumber::Class::Unsigned:
            return BufferedJsonValue(Storage(std::in_place_index<2>, n.u));
        case JsonNumber::Class::Negative:
            return BufferedJsonValue(Storage(std::in_place_index<3>, n.i));
        case JsonNumber::Class::Float:
            break;
    }
    return BufferedJsonValue(Storage(std::in_place_index<4>, n.f));
}

JsonNumber BufferedJsonValue::as_number() const {
    switch (kind()) {
        case Kind::Unsigned:
            return JsonNumber::unsigned_integer(std::get<2>(v_));
        case Kind::Negative:
            return JsonNumber::negative_integer(std::get<3>(v_));
        default:
            return JsonNumber::floating(std::get<4>(v_));
    }
}

bool operator==(const BufferedJsonValue& a, const BufferedJsonValue& b) {
    return a.v_ == b.v_;
}

}  // namespace qel_common::json
