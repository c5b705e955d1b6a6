#pragma once
// Table-driven encoding and decoding: each message type has one table of its fields (number,
// kind, where the value lives), and one generic routine reads, sizes and writes any message from
// its table. Written here rather than taken from libprotobuf, which merges a member given twice,
// accepts 5-byte negative int32 and over-long varints, and orders what it writes differently
// from what peers of this protocol expect.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/rendezvous/wire_format.h"

namespace libkorvel::rendezvous {

enum class FieldKind : uint8_t {
    Int32,
    Int64,
    Bool,
    String,
    Bytes,
    Message,
    RepeatedString,
    RepeatedBytes,
};

struct MessageTable;

struct FieldEntry {
    uint32_t number;
    FieldKind kind;
    // A member of a oneof: written after the other fields, and whenever it is set.
    bool in_oneof;
    const MessageTable* nested;  // for FieldKind::Message
    // The value to decode into: for a nested message or a oneof member a fresh value replacing
    // whatever was there.
    void* (*fresh_value)(MessageBase& message);
    // The value to encode, or null when the field is absent (a nested message or oneof member
    // not set).
    const void* (*value)(const MessageBase& message);
};

struct MessageTable {
    // Fields in ascending number, the oneof members last.
    std::span<const FieldEntry> fields;

    const FieldEntry* find(uint32_t number) const {
        for (const FieldEntry& field : fields)
            if (field.number == number)
                return &field;
        return nullptr;
    }
};

// The table of each message type, specialised beside the type.
template <typename Message>
struct TableOf;

namespace table_detail {

template <typename T>
struct MemberTraits;
template <typename M, typename T>
struct MemberTraits<T M::*> {
    using Message = M;
    using Type = T;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr FieldKind scalar_kind() {
    if constexpr (std::is_same_v<T, int32_t>)
        return FieldKind::Int32;
    else if constexpr (std::is_same_v<T, int64_t>)
        return FieldKind::Int64;
    else if constexpr (std::is_same_v<T, bool>)
        return FieldKind::Bool;
    else if constexpr (std::is_same_v<T, std::string>)
        return FieldKind::String;
    else if constexpr (std::is_same_v<T, SharedBytes>)
        return FieldKind::Bytes;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return FieldKind::RepeatedString;
    else if constexpr (std::is_same_v<T, std::vector<SharedBytes>>)
        return FieldKind::RepeatedBytes;
    else
        static_assert(!sizeof(T), "no field kind for this type");
}

}  // namespace table_detail

// The entry of a plain field, a repeated field or an optional nested message.
template <auto Member>
constexpr FieldEntry field(uint32_t number) {
    using Traits = table_detail::MemberTraits<decltype(Member)>;
    using M = typename Traits::Message;
    using T = typename Traits::Type;
    if constexpr (table_detail::IsOptional<T>::value) {
        using Nested = typename T::value_type;
        return {number,
                FieldKind::Message,
                false,
                TableOf<Nested>::value,
                [](MessageBase& m) -> void* {
                    auto& slot = static_cast<M&>(m).*Member;
                    slot.emplace();
                    return static_cast<MessageBase*>(&*slot);
                },
                [](const MessageBase& m) -> const void* {
                    const auto& slot = static_cast<const M&>(m).*Member;
                    return slot ? static_cast<const MessageBase*>(&*slot) : nullptr;
                }};
    } else {
        return {number,
                table_detail::scalar_kind<T>(),
                false,
                nullptr,
                [](MessageBase& m) -> void* { return &(static_cast<M&>(m).*Member); },
                [](const MessageBase& m) -> const void* {
                    return &(static_cast<const M&>(m).*Member);
                }};
    }
}

// The entry of alternative `Index` of a oneof held as a std::variant (index 0 is "not set").
template <auto Member, size_t Index>
constexpr FieldEntry oneof_field(uint32_t number) {
    using Traits = table_detail::MemberTraits<decltype(Member)>;
    using M = typename Traits::Message;
    using V = typename Traits::Type;
    using T = std::variant_alternative_t<Index, V>;
    return {number,
            table_detail::scalar_kind<T>(),
            true,
            nullptr,
            [](MessageBase& m) -> void* {
                return &(static_cast<M&>(m).*Member).template emplace<Index>();
            },
            [](const MessageBase& m) -> const void* {
                return std::get_if<Index>(&(static_cast<const M&>(m).*Member));
            }};
}

// Decodes the fields of one message from exactly the input, `depth` levels below the envelope.
bool decode_message(const MessageTable& table, MessageBase& message, ByteView input, int depth);
// First pass: the encoded size of the message, kept in it and in every nested message.
size_t compute_message_size(const MessageTable& table, const MessageBase& message);
// Second pass, after compute_message_size: the message's fields without tag or length.
void write_message(const MessageTable& table, const MessageBase& message, WireWriter& out);

}  // namespace libkorvel::rendezvous
