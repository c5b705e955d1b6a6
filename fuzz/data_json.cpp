// Fuzzes the message reader: whatever it accepts must write back to a text that reads as the
// same message and writes identically (but for infinite cursor coordinates, written as null); the
// generic reader's skip and hold must accept the same texts (hold up to its nesting limit). Any
// crash, leak or sanitizer report is a fault.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel_common/src/json/reader.h"
#include "qel_common/src/utf8.h"
#include "src/ipc/message/data_json.h"

namespace {

// A cursor coordinate beyond the float range reads as an infinity, which is written as null
// and so cannot be read again; every other message must survive the round trip.
bool writes_back(const libkorvel::ipc::Data& message) {
    const auto* whiteboard = std::get_if<libkorvel::ipc::data::Whiteboard>(&message);
    if (!whiteboard) {
        return true;
    }
    const auto* cursor =
        std::get_if<libkorvel::ipc::custom_event::Cursor>(&whiteboard->value.second);
    return !cursor || (std::isfinite(cursor->value.x) && std::isfinite(cursor->value.y));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto message = libkorvel::ipc::decode_data_message(text);
        message && writes_back(*message)) {
        const std::string written = libkorvel::ipc::encode_data_json(*message);
        auto again = libkorvel::ipc::decode_data_message(written);
        if (!again || !(*again == *message)) {
            std::abort();
        }
        if (libkorvel::ipc::encode_data_json(*again) != written) {
            std::abort();
        }
    }

    if (qel_common::is_valid_utf8(text)) {
        qel_common::json::JsonReader skipper(text);
        bool skipped = skipper.skip() && skipper.at_end();
        qel_common::json::JsonReader holder(text);
        qel_common::json::BufferedJsonValue held;
        bool was_held = holder.hold(held) && holder.at_end();
        // Holding and skipping accept the same texts; only holding limits the nesting.
        const auto brackets =
            std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; });
        if (was_held != skipped && (was_held || brackets < qel_common::json::kMaxReadDepth)) {
            std::abort();
        }
    }
    return 0;
}
