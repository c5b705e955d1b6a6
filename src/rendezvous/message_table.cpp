/*
 * Decodes, sizes and writes messages by walking a table of their fields, so the code depends on
 * field kinds and not on message types. Decoding takes one tag at a time: a number and wire type
 * that match a table entry go to decode_field, anything else goes to read_unknown_value. Encoding
 * is two passes over the same table: compute_message_size leaves sizes in cached_size, and
 * write_message reads the nested ones back as length prefixes. The size pass must come first, and
 * the message must not change in between.
 */
#include "src/rendezvous/message_table.h"

#include "qel_common/src/utf8.h"

namespace libkorvel::rendezvous {

namespace {

// A repeated field has the wire type of one item, since each item is sent under its own tag. A new
// varint kind has to be listed here.
WireType wire_type_of(FieldKind kind) {
    switch (kind) {
        case FieldKind::Int32:
        case FieldKind::Int64:
        case FieldKind::Bool:
            return WireType::Varint;
        default:
            return WireType::LengthDelimited;
    }
}

bool decode_field(const FieldEntry& field, MessageBase& message, WireReader& in, int depth) {
    if (wire_type_of(field.kind) == WireType::Varint) {
        uint64_t raw = 0;
        if (!in.read_varint(raw))
            return false;
        // Called only once the varint has been read, because for a oneof member it already
        // discards the alternative that was set.
        void* slot = field.fresh_value(message);
        switch (field.kind) {
            case FieldKind::Int32: {
                // A negative int32 arrives sign-extended to ten bytes; its five-byte form reads
                // as a number above the range and is refused.
                const auto value = static_cast<int64_t>(raw);
                // For example, raw 0xFFFFFFFF is 4294967295, above 2147483647, and fails, while
                // 0xFFFFFFFFFFFFFFFF becomes -1 and passes.
                if (value < INT32_MIN || value > INT32_MAX)
                    return false;
                *static_cast<int32_t*>(slot) = static_cast<int32_t>(value);
                return true;
            }
            case FieldKind::Int64:
                *static_cast<int64_t*>(slot) = static_cast<int64_t>(raw);
                return true;
            default:
                *static_cast<bool*>(slot) = raw != 0;
                return true;
        }
    }
    ByteView body;
    if (!in.read_length_delimited(body))
        return false;
    const std::string_view text = qel_common::as_text(body);
    switch (field.kind) {
        case FieldKind::String:
            // Checked before fresh_value, so refused text leaves the field and a set oneof
            // alternative untouched.
            if (!qel_common::is_valid_utf8(text))
                return false;
            static_cast<std::string*>(field.fresh_value(message))->assign(text);
            return true;
        case FieldKind::Bytes:
            *static_cast<SharedBytes*>(field.fresh_value(message)) = SharedBytes(body);
            return true;
        case FieldKind::RepeatedString:
            if (!qel_common::is_valid_utf8(text))
                return false;
            // For a repeated field fresh_value returns the existing vector, not an emptied one, so
            // items gather in arrival order.
            static_cast<std::vector<std::string>*>(field.fresh_value(message))->emplace_back(text);
            return true;
        case FieldKind::RepeatedBytes:
            static_cast<std::vector<SharedBytes>*>(field.fresh_value(message))->emplace_back(body);
            return true;
        default:
            // A message at depth 99 may hold one more level; at depth 100 a nested message is
            // refused before anything is replaced.
            if (depth + 1 > kMaxDepth)
                return false;
            // The nested reader sees only body, so it cannot run into the fields that follow. If
            // the member comes twice, nothing of the first remains.
            return decode_message(*field.nested,
                                  *static_cast<MessageBase*>(field.fresh_value(message)), body,
                                  depth + 1);
    }
}

// Field 16 with 3 bytes takes 2 + 1 + 3 = 6: its tag is 130, which needs two varint bytes.
size_t length_delimited_size(uint32_t number, size_t length) {
    return varint_size(make_tag(number, WireType::LengthDelimited)) + varint_size(length) + length;
}

// The size of the field as written, 0 when it is left out.
size_t field_size(const FieldEntry& field, const void* value) {
    const size_t tag = varint_size(make_tag(field.number, wire_type_of(field.kind)));
    switch (field.kind) {
        case FieldKind::Int32: {
            const int32_t v = *static_cast<const int32_t*>(value);
            // A plain zero is left out because the reader's default is the same. A oneof member is
            // written even at zero, or the peer could not tell which alternative is set.
            if (v == 0 && !field.in_oneof)
                return 0;
            return tag + varint_size(static_cast<uint64_t>(static_cast<int64_t>(v)));
        }
        case FieldKind::Int64: {
            const int64_t v = *static_cast<const int64_t*>(value);
            if (v == 0 && !field.in_oneof)
                return 0;
            return tag + varint_size(static_cast<uint64_t>(v));
        }
        case FieldKind::Bool:
            if (!*static_cast<const bool*>(value) && !field.in_oneof)
                return 0;
            return tag + 1;
        case FieldKind::String: {
            const size_t n = static_cast<const std::string*>(value)->size();
            return n == 0 && !field.in_oneof ? 0 : length_delimited_size(field.number, n);
        }
        case FieldKind::Bytes: {
            const size_t n = static_cast<const SharedBytes*>(value)->size();
            return n == 0 && !field.in_oneof ? 0 : length_delimited_size(field.number, n);
        }
        case FieldKind::RepeatedString: {
            size_t size = 0;
            // Empty items count too, each as a tag and a zero length, so the number of items
            // survives a round trip.
            for (const std::string& item : *static_cast<const std::vector<std::string>*>(value))
                size += length_delimited_size(field.number, item.size());
            return size;
        }
        case FieldKind::RepeatedBytes: {
            size_t size = 0;
            for (const SharedBytes& item : *static_cast<const std::vector<SharedBytes>*>(value))
                size += length_delimited_size(field.number, item.size());
            return size;
        }
        case FieldKind::Message: {
            // The recursion also leaves the nested size in cached_size for write_field. A present
            // but empty message still costs its tag and a zero length, which keeps it distinct
            // from an absent one.
            const size_t n =
                compute_message_size(*field.nested, *static_cast<const MessageBase*>(value));
            return length_delimited_size(field.number, n);
        }
    }
    return 0;
}

// The tests for leaving a field out must match field_size case by case. A field written here but
// counted as 0 there would run past the buffer and make the enclosing length prefixes too small.
void write_field(const FieldEntry& field, const void* value, WireWriter& out) {
    const uint32_t tag = make_tag(field.number, wire_type_of(field.kind));
    auto write_delimited = [&](ByteView bytes) {
        out.write_varint(tag);
        out.write_varint(bytes.size());
        out.write_bytes(bytes);
    };
    switch (field.kind) {
        case FieldKind::Int32: {
            const int32_t v = *static_cast<const int32_t*>(value);
            if (v != 0 || field.in_oneof) {
                out.write_varint(tag);
                out.write_varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
            }
            return;
        }
        case FieldKind::Int64: {
            const int64_t v = *static_cast<const int64_t*>(value);
            if (v != 0 || field.in_oneof) {
                out.write_varint(tag);
                out.write_varint(static_cast<uint64_t>(v));
            }
            return;
        }
        case FieldKind::Bool: {
            const bool v = *static_cast<const bool*>(value);
            if (v || field.in_oneof) {
                out.write_varint(tag);
                out.write_varint(v ? 1 : 0);
            }
            return;
        }
        case FieldKind::String: {
            const auto& v = *static_cast<const std::string*>(value);
            if (!v.empty() || field.in_oneof)
                write_delimited(qel_common::as_bytes(v));
            return;
        }
        case FieldKind::Bytes: {
            const auto& v = *static_cast<const SharedBytes*>(value);
            if (!v.empty() || field.in_oneof)
                write_delimited(v.view());
            return;
        }
        case FieldKind::RepeatedString:
            for (const std::string& item : *static_cast<const std::vector<std::string>*>(value))
                write_delimited(qel_common::as_bytes(item));
            return;
        case FieldKind::RepeatedBytes:
            for (const SharedBytes& item : *static_cast<const std::vector<SharedBytes>*>(value))
                write_delimited(item.view());
            return;
        case FieldKind::Message: {
            const auto& nested = *static_cast<const MessageBase*>(value);
            out.write_varint(tag);
            // The length goes out before the body, so it must be known already; the first pass
            // saves sizing the nested message again.
            out.write_varint(nested.cached_size);
            write_message(*field.nested, nested, out);
            return;
        }
    }
}

}  // namespace

bool decode_message(const MessageTable& table, MessageBase& message, ByteView input, int depth) {
    WireReader in(input);
    while (!in.at_end()) {
        uint32_t tag = 0;
        if (!in.read_tag(tag))
            return false;
        const uint32_t number = tag >> 3;
        const uint32_t type = tag & 7;
        // Tag 26 splits into number 3 and type 2. Types 6 and 7 have no WireType, so they are
        // refused before the casts below.
        if (number == 0 || type > 5)
            return false;
        const FieldEntry* field = table.find(number);
        // A known number with another wire type is not an error: it is handled as an unknown field
        // and the member keeps its value.
        if (field && static_cast<uint32_t>(wire_type_of(field->kind)) == type) {
            if (!decode_field(*field, message, in, depth))
                return false;
        } else if (!read_unknown_value(in, number, static_cast<WireType>(type), depth,
                                       message.unknown_fields)) {
            return false;
        }
    }
    return true;
}

size_t compute_message_size(const MessageTable& table, const MessageBase& message) {
    size_t size = 0;
    for (const FieldEntry& field : table.fields)
        if (const void* value = field.value(message))
            size += field_size(field, value);
    size += unknown_fields_size(message.unknown_fields);
    message.cached_size = size;
    return size;
}

void write_message(const MessageTable& table, const MessageBase& message, WireWriter& out) {
    for (const FieldEntry& field : table.fields)
        if (const void* value = field.value(message))
            write_field(field, value, out);
    // Unknown fields follow all table fields, wherever they stood in the input, so decoding and
    // writing again can change the order.
    write_unknown_fields(message.unknown_fields, out);
}

}  // namespace libkorvel::rendezvous
