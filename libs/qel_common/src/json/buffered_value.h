#pragma once
// A JSON value held in memory whole: the content of a tagged object whose "c" came before its
// "t" is read into one of these, since its reader is only known once the tag has been read.
// Numbers keep their class (see number.h); an object keeps its members in written order, a
// member written twice stays twice, so the readers that run on it later can reject duplicates.
// A text or member name that held a lone surrogate is kept marked (with U+FFFD in its place):
// it was well-formed JSON, so holding it succeeds, but whatever reads it rejects it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel_common/src/json/number.h"

namespace qel_common::json {

class BufferedJsonValue {
  public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

    struct Member;
    using Array = std::vector<BufferedJsonValue>;
    using Object = std::vector<Member>;

    // Declared here and defaulted once Member is complete.
    BufferedJsonValue();
    BufferedJsonValue(const BufferedJsonValue&);
    BufferedJsonValue(BufferedJsonValue&&) noexcept;
    BufferedJsonValue& operator=(const BufferedJsonValue&);
    BufferedJsonValue& operator=(BufferedJsonValue&&) noexcept;
    ~BufferedJsonValue();

    static BufferedJsonValue null();
    static BufferedJsonValue boolean(bool b);
    static BufferedJsonValue number(const JsonNumber& n);
    static BufferedJsonValue string(std::string s, bool lone_surrogate = false);
    static BufferedJsonValue array(Array a);
    static BufferedJsonValue object(Object o);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_number() const {
        return kind_ == Kind::Unsigned || kind_ == Kind::Negative || kind_ == Kind::Float;
    }
    // A text that held a lone surrogate; no reader takes it.
    bool has_lone_surrogate() const { return kind_ == Kind::String && lone_surrogate_; }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return scalar_.b; }
    JsonNumber as_number() const;
    std::string& as_string() { return string_; }
    const std::string& as_string() const { return string_; }
    Array& as_array() { return array_; }
    const Array& as_array() const { return array_; }
    Object& as_object() { return object_; }
    const Object& as_object() const { return object_; }

    friend bool operator==(const BufferedJsonValue&, const BufferedJsonValue&);

  private:
    Kind kind_ = Kind::Null;
    bool lone_surrogate_ = false;
    union {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double f;
    } scalar_{};
    std::string string_;
    Array array_;
    Object object_;
};

struct BufferedJsonValue::Member {
    std::string key;
    BufferedJsonValue value;
    // The name held a lone surrogate: reading the member rejects it.
    bool key_has_lone_surrogate = false;
    friend bool operator==(const Member&, const Member&) = default;
};

inline BufferedJsonValue::BufferedJsonValue() = default;
inline BufferedJsonValue::BufferedJsonValue(const BufferedJsonValue&) = default;
inline BufferedJsonValue::BufferedJsonValue(BufferedJsonValue&&) noexcept = default;
inline BufferedJsonValue& BufferedJsonValue::operator=(const BufferedJsonValue&) = default;
inline BufferedJsonValue& BufferedJsonValue::operator=(BufferedJsonValue&&) noexcept = default;
inline BufferedJsonValue::~BufferedJsonValue() = default;

inline BufferedJsonValue BufferedJsonValue::null() {
    return {};
}
inline BufferedJsonValue BufferedJsonValue::boolean(bool b) {
    BufferedJsonValue v;
    v.kind_ = Kind::Bool;
    v.scalar_.b = b;
    return v;
}
inline BufferedJsonValue BufferedJsonValue::string(std::string s, bool lone_surrogate) {
    BufferedJsonValue v;
    v.kind_ = Kind::String;
    v.lone_surrogate_ = lone_surrogate;
    v.string_ = std::move(s);
    return v;
}
inline BufferedJsonValue BufferedJsonValue::array(Array a) {
    BufferedJsonValue v;
    v.kind_ = Kind::Array;
    v.array_ = std::move(a);
    return v;
}
inline BufferedJsonValue BufferedJsonValue::object(Object o) {
    BufferedJsonValue v;
    v.kind_ = Kind::Object;
    v.object_ = std::move(o);
    return v;
}

}  // namespace qel_common::json
