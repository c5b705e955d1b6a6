// Feeds arbitrary text to the record files' TOML reader. In the fuzz build toml++ is compiled in
// (header-only), so the fuzzer sees inside the library and its undefined behaviour stops the run.
#include <cstdint>
#include <string_view>

#include "qel_common/src/toml/toml_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto table = qel_common::config::parse_toml_text(text);
    if (table.ok()) {
        // Every field reader of the records on whatever the file held.
        for (const auto& [key, node] : *table) {
            (void)qel_common::config::string_or_empty(&node);
            (void)qel_common::config::i32_or_zero(&node);
            (void)qel_common::config::bool_or_false(&node);
            (void)qel_common::config::byte_array(&node);
            (void)qel_common::config::string_map_or_empty(&node);
            (void)qel_common::config::bool_map_or_empty(&node);
        }
    }
    return 0;
}
