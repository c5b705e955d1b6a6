// Fuzzes the message reader: whatever it accepts must write back to a text that reads as the
// same message and writes identically; the generic reader's skip must accept whatever its
// stricter hold accepts. Any crash, leak or sanitizer report is a fault.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel_common/src/json/reader.h"
#include "qel_common/src/utf8.h"
#include "src/ipc/data_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto message = libkorvel::ipc::decode_data_message(text)) {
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
        if (was_held && !skipped) {
            std::abort();
        }
    }
    return 0;
}
