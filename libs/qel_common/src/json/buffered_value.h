#pragma once
// A JSON value held in memory whole: the content of a tagged object whose "c" came before its
// "t" is read into one of these, since its reader is only known once the tag has been read.
// Numbers keep their class (see number.h); an object keeps its members in written order, a
// member written twice stays twice, so the readers that run on it later can reject duplicates.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel_common/src/json/number.h"

namespace qel_common::json {

class BufferedJsonValue {
  public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

    struct Member;
    using Array = std::vector<BufferedJsonValue>;
    using Object = std::vector<Member>;

    BufferedJsonValue() = default;
    static BufferedJsonValue null() { return {}; }
    static BufferedJsonValue boolean(bool b) {
        return BufferedJsonValue(Storage(std::in_place_index<1>, b));
    }
    static BufferedJsonValue number(const JsonNumber& n);
    static BufferedJsonValue string(std::string s) {
        return BufferedJsonValue(Storage(std::in_place_index<5>, std::move(s)));
    }
    static BufferedJsonValue array(Array a = {}) {
        return BufferedJsonValue(Storage(std::in_place_index<6>, std::move(a)));
    }
    static BufferedJsonValue object(Object o = {}) {
        return BufferedJsonValue(Storage(std::in_place_index<7>, std::move(o)));
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_number() const {
        return kind() == Kind::Unsigned || kind() == Kind::Negative || kind() == Kind::Float;
    }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return std::get<1>(v_); }
    JsonNumber as_number() const;
    std::string& as_string() { return std::get<5>(v_); }
    const std::string& as_string() const { return std::get<5>(v_); }
    Array& as_array() { return std::get<6>(v_); }
    const Array& as_array() const { return std::get<6>(v_); }
    Object& as_object() { return std::get<7>(v_); }
    const Object& as_object() const { return std::get<7>(v_); }

    friend bool operator==(const BufferedJsonValue&, const BufferedJsonValue&);

  private:
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                                 std::string, Array, Object>;
    explicit BufferedJsonValue(Storage v) : v_(std::move(v)) {}

    Storage v_{nullptr};
};

struct BufferedJsonValue::Member {
    std::string key;
    BufferedJsonValue value;
    friend bool operator==(const Member&, const Member&) = default;
};

}  // namespace qel_common::json
