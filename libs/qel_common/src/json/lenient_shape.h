#pragma once
// A field that takes its default instead of rejecting a value of the wrong kind (the
// configuration records and proxy settings inside messages).
//
// This is one of the places where the source changes what is accepted: a held value is there
// whole, so any wrong value is simply replaced; in the text, a wrong value that is a single
// token is consumed and replaced, but a wrong array or object rejects the message.

#include "qel_common/src/json/shape.h"

namespace qel_common::json {

template <typename Inner>
struct Lenient {
    using value_type = typename Inner::value_type;
    template <typename S>
    static bool read(S& src, value_type& out) {
        auto mark = src.mark();
        if (Inner::read(src, out)) {
            return true;
        }
        out = value_type{};
        src.reset(mark);
        if constexpr (S::from_buffer) {
            // A lone surrogate rejects here as it does in the text: it is no text of any kind.
            return !src.current()->has_lone_surrogate();
        } else {
            // The wrong token is consumed by the reader of its own kind, so that a malformed
            // text (a lone surrogate) still rejects; any number is consumed and defaulted.
            JsonNumber number;
            bool flag;
            std::string_view text;
            switch (src.peek()) {
                case ValueKind::Null:
                    return src.read_null();
                case ValueKind::Bool:
                    return src.read_bool(flag);
                case ValueKind::Number:
                    return src.read_number(number);
                case ValueKind::String:
                    return src.read_string_view(text);
                default:
                    return false;
            }
        }
    }
    static void write(JsonWriter& w, const value_type& v) { Inner::write(w, v); }
};

}  // namespace qel_common::json
