#include "qel_common/src/config/random_text.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>

namespace qel_common::config {

std::string random_text(size_t length, std::string_view alphabet) {
    // libsodium's generator draws from the operating system's entropy source and is safe to call
    // from any thread.
    if (sodium_init() < 0)
        std::abort();
    std::string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint64_t v = 0;
        randombytes_buf(&v, sizeof v);
        text.push_back(alphabet[v % alphabet.size()]);
    }
    return text;
}

}  // namespace qel_common::config
