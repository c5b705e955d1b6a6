/*
 * Stores fields a message does not define, so that they are written back, and checks and skips
 * groups, which are not kept. read_unknown_value consumes one value after its tag and hands it to
 * UnknownFields::add, which files it by number. unknown_fields_size and write_unknown_fields later
 * walk that list and must agree to the byte, since the first helps size the buffer that the second
 * fills. A varint sent with padding is written back in its shortest form.
 */
#include "src/rendezvous/wire_format.h"

namespace libkorvel::rendezvous {

// Keeps the list sorted by binary search: numbers 9, 4, 9 give 4 with one value, then 9 with two
// in arrival order.
void UnknownFields::add(uint32_t number, UnknownValue value) {
    auto at = std::lower_bound(fields_.begin(), fields_.end(), number,
                               [](const UnknownField& f, uint32_t n) { return f.number < n; });
    // The end test comes first because there is no element to read there. Insertion can move the
    // storage, so the iterator is taken anew from insert.
    if (at == fields_.end() || at->number != number)
        at = fields_.insert(at, UnknownField{number, {}});
    at->values.push_back(std::move(value));
}

namespace {

size_t fixed_width(WireType type) {
    return type == WireType::Fixed64 ? 8 : 4;
}

size_t unknown_value_size(uint32_t number, const UnknownValue& value) {
    size_t size = varint_size(make_tag(number, value.wire_type));
    switch (value.wire_type) {
        case WireType::Varint:
            return size + varint_size(value.scalar);
        case WireType::Fixed64:
        case WireType::Fixed32:
            return size + fixed_width(value.wire_type);
        // read_unknown_value stores no groups, so what it leaves for this case is
        // length-delimited.
        default:
            return size + varint_size(value.bytes.size()) + value.bytes.size();
    }
}

// Skips a group whose start tag was just read, nested groups included, without recursion. The
// field number of the closing tag is not compared with the group's.
bool skip_group(WireReader& in, int depth) {
    // Counts open groups, beginning with the one whose start tag the caller read.
    int level = 1;
    while (level > 0) {
        uint32_t tag = 0;
        if (!in.read_tag(tag))
            return false;
        const uint32_t type = tag & 7;
        if ((tag >> 3) == 0 || type > 5)
            return false;
        uint64_t scalar = 0;
        ByteView bytes;
        switch (static_cast<WireType>(type)) {
            case WireType::Varint:
                if (!in.read_varint(scalar))
                    return false;
                break;
            case WireType::Fixed64:
            case WireType::Fixed32:
                if (!in.read_fixed(fixed_width(static_cast<WireType>(type)), scalar))
                    return false;
                break;
            case WireType::LengthDelimited:
                // The body is passed over unread, so messages inside it add no depth.
                if (!in.read_length_delimited(bytes))
                    return false;
                break;
            case WireType::StartGroup:
                // Groups count on top of the messages around them: at depth 98 one nested group
                // reaches 100 and passes, a second inside it would be 101.
                if (depth + level + 1 > kMaxDepth)
                    return false;
                ++level;
                break;
            case WireType::EndGroup:
                --level;
                break;
        }
    }
    return true;
}

}  // namespace

size_t unknown_fields_size(const UnknownFields& fields) {
    size_t size = 0;
    for (const UnknownField& field : fields.fields())
        for (const UnknownValue& value : field.values)
            size += unknown_value_size(field.number, value);
    return size;
}

void write_unknown_fields(const UnknownFields& fields, WireWriter& out) {
    for (const UnknownField& field : fields.fields()) {
        for (const UnknownValue& value : field.values) {
            out.write_varint(make_tag(field.number, value.wire_type));
            switch (value.wire_type) {
                case WireType::Varint:
                    out.write_varint(value.scalar);
                    break;
                case WireType::Fixed64:
                case WireType::Fixed32:
                    out.write_fixed(fixed_width(value.wire_type), value.scalar);
                    break;
                default:
                    out.write_varint(value.bytes.size());
                    out.write_bytes(value.bytes.view());
                    break;
            }
        }
    }
}

bool read_unknown_value(WireReader& in, uint32_t number, WireType type, int depth,
                        UnknownFields& out) {
    UnknownValue value;
    value.wire_type = type;
    switch (type) {
        case WireType::Varint:
            if (!in.read_varint(value.scalar))
                return false;
            break;
        case WireType::Fixed64:
        case WireType::Fixed32:
            if (!in.read_fixed(fixed_width(type), value.scalar))
                return false;
            break;
        case WireType::LengthDelimited: {
            ByteView bytes;
            if (!in.read_length_delimited(bytes))
                return false;
            // Copied, because the view only points into the input and the message can outlive it.
            value.bytes = SharedBytes(bytes);
            break;
        }
        case WireType::StartGroup:
            // The group takes a level of its own, and returning here bypasses add, so it is not
            // written back.
            return depth + 1 <= kMaxDepth && skip_group(in, depth);
        case WireType::EndGroup:
            // skip_group consumes the end tags of its groups, so one seen here closes nothing.
            return false;
    }
    out.add(number, std::move(value));
    return true;
}

}  // namespace libkorvel::rendezvous
