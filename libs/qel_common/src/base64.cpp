#include "qel_common/src/base64.h"

#include <sodium.h>

namespace qel_common {

namespace {

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The decoder itself reads every byte from 0x80 up as "/" (libsodium 1.0.18), so the alphabet and
// the place of the padding are checked here first: only "A-Za-z0-9+/", in groups of four, with at
// most two "=" at the very end.
bool has_base64_shape(std::string_view text) {
    if (text.size() % 4 != 0)
        return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '/')
            return false;
    }
    return true;
}

}  // namespace

std::string encode_base64_standard(const std::vector<uint8_t>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero byte
    return text;
}

std::optional<std::vector<uint8_t>> decode_base64_standard(std::string_view text) {
    if (!sodium_ready())
        return std::nullopt;
    const size_t n = text.size();
    if (n == 0)
        return std::vector<uint8_t>{};
    if (!has_base64_shape(text))
        return std::nullopt;
    std::vector<uint8_t> out((n / 4 - (n % 4 == 0 ? 1 : 0)) * 3 + 3);
    size_t length = 0;
    // Without an end pointer the decoder fails unless it consumes the whole text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

}  // namespace qel_common
