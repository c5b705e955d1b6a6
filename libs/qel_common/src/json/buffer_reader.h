/*
 * Walks a held JSON tree with a single pointer, cur_, which marks the node the next read applies
 * to. Starting an array or object records the container in a cursor; each step then moves cur_
 * down to a child, and the step that returns 0 moves it back up to the container. Nesting works
 * because the position at each level lives in the caller's cursor, not in the reader.
 */
#pragma once
// The value source over a BufferedJsonValue: the same operations as JsonReader, so that one
// shape reader serves both the text and a held value. Strings are moved out of the nodes. A text
// or member name marked with a lone surrogate rejects here, as it does when read from the text.

#include <string>
#include <string_view>

#include "qel_common/src/json/buffered_value.h"
#include "qel_common/src/json/reader.h"

namespace qel_common::json {

class BufferReader {
  public:
    // Tested at compile time by shapes whose behaviour depends on the source: Lenient replaces any
    // wrong value held here, while in the text it first has to consume the wrong token.
    static constexpr bool from_buffer = true;
    struct ArrayCursor {
        BufferedJsonValue* self = nullptr;
        std::size_t next = 0;
    };
    struct ObjectCursor {
        BufferedJsonValue* self = nullptr;
        std::size_t next = 0;
    };
    struct Mark {
        BufferedJsonValue* node;
    };

    explicit BufferReader(BufferedJsonValue& root) : cur_(&root) {}

    ValueKind peek() const {
        switch (cur_->kind()) {
            case BufferedJsonValue::Kind::Null:
                return ValueKind::Null;
            case BufferedJsonValue::Kind::Bool:
                return ValueKind::Bool;
            case BufferedJsonValue::Kind::Unsigned:
            case BufferedJsonValue::Kind::Negative:
            case BufferedJsonValue::Kind::Float:
                return ValueKind::Number;
            case BufferedJsonValue::Kind::String:
                return ValueKind::String;
            case BufferedJsonValue::Kind::Array:
                return ValueKind::Array;
            case BufferedJsonValue::Kind::Object:
                return ValueKind::Object;
        }
        return ValueKind::Invalid;
    }

    bool read_null() const { return cur_->is_null(); }
    bool read_bool(bool& out) const {
        if (cur_->kind() != BufferedJsonValue::Kind::Bool) {
            return false;
        }
        out = cur_->as_bool();
        return true;
    }
    bool read_number(JsonNumber& out) const {
        if (!cur_->is_number()) {
            return false;
        }
        out = cur_->as_number();
        return true;
    }
    // The text is moved out of the node, so it can be taken once; going back with reset restores
    // the position, not the text.
    bool read_string(std::string& out) {
        if (cur_->kind() != BufferedJsonValue::Kind::String || cur_->has_lone_surrogate()) {
            return false;
        }
        out = std::move(cur_->as_string());
        return true;
    }
    // The view points into the node's own string, so it lasts only while that string is neither
    // moved out nor changed.
    bool read_string_view(std::string_view& out) const {
        if (cur_->kind() != BufferedJsonValue::Kind::String || cur_->has_lone_surrogate()) {
            return false;
        }
        out = cur_->as_string();
        return true;
    }

    bool begin_array(ArrayCursor& cursor) {
        if (cur_->kind() != BufferedJsonValue::Kind::Array) {
            return false;
        }
        cursor = {cur_, 0};
        return true;
    }
    // Works from cursor.self rather than cur_, which still stands at the previous element. For [7,
    // 8] the calls return 1 at the 7, 1 at the 8, then 0 with cur_ back at the array.
    int next_element(ArrayCursor& cursor) {
        auto& elements = cursor.self->as_array();
        if (cursor.next < elements.size()) {
            cur_ = &elements[cursor.next++];
            return 1;
        }
        cur_ = cursor.self;
        return 0;
    }

    bool begin_object(ObjectCursor& cursor) {
        if (cur_->kind() != BufferedJsonValue::Kind::Object) {
            return false;
        }
        cursor = {cur_, 0};
        return true;
    }
    // Returns 1 with the name and cur_ at its value, 0 at the end, or -1 for a marked name,
    // leaving cur_ unmoved. A repeated name is handed out each time it occurs.
    int next_key(ObjectCursor& cursor, std::string_view& key) {
        auto& members = cursor.self->as_object();
        if (cursor.next < members.size()) {
            auto& member = members[cursor.next++];
            if (member.key_has_lone_surrogate) {
                return -1;
            }
            key = member.key;
            cur_ = &member.value;
            return 1;
        }
        cur_ = cursor.self;
        return 0;
    }

    // Nothing needs consuming: the next cursor step sets cur_ whether or not this node was read.
    bool skip() const { return true; }

    // The node the reader stands at; it stays valid while the tree lives.
    BufferedJsonValue* current() const { return cur_; }

    Mark mark() const { return {cur_}; }
    void reset(Mark m) { cur_ = m.node; }

  private:
    BufferedJsonValue* cur_;
};

}  // namespace qel_common::json
