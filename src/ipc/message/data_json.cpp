#include "src/ipc/message/data_json.h"

#include "qel_common/src/json/reader.h"
#include "qel_common/src/json/writer.h"
#include "qel_common/src/utf8.h"

namespace libkorvel::ipc {

std::string_view data_variant_name(const Data& message) {
    return DataShape::names.name(message.index());
}

std::string encode_data_json(const Data& message) {
    std::string out;
    out.reserve(128);
    encode_data_json(message, out);
    return out;
}

void encode_data_json(const Data& message, std::string& out) {
    out.clear();
    json::JsonWriter writer(out);
    DataShape::write(writer, message);
}

std::optional<Data> decode_data_message(std::string_view frame) {
    // Read straight into the result, which starts as a unit variant: a value-initialised Data,
    // or an empty optional of one, would first zero all of its several hundred bytes.
    std::optional<Data> message(std::in_place, std::in_place_type<data::Authorize>);
    // The message itself is an object or an array (TaggedEnum accepts nothing else), and only
    // whitespace may follow it.
    json::JsonReader reader(frame);
    if (!qel_common::is_valid_utf8(frame) || !DataShape::read(reader, *message) ||
        !reader.at_end()) {
        message.reset();
    }
    return message;
}

qel_common::Result<Data> decode_data_json(std::string_view payload) {
    auto message = decode_data_message(payload);
    if (!message) {
        return qel_common::Error(qel_common::ErrorKind::InvalidData, "invalid message");
    }
    return std::move(*message);
}

bool match_data_variant_name(std::string_view name, std::size_t& index) {
    return DataShape::names.find(name, index);
}

}  // namespace libkorvel::ipc
