#include "src/ipc/dispatch/text_forms.h"

namespace libkorvel::ipc {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, uint8_t byte) {
    out.push_back(hex_digits[byte >> 4]);
    out.push_back(hex_digits[byte & 0x0f]);
}

}  // namespace

std::string uuid_to_text(const Uuid& uuid) {
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        append_hex(out, uuid[i]);
    }
    return out;
}

std::string format_key_fingerprint(std::span<const uint8_t> bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes)
        append_hex(hex, byte);
    std::string out;
    out.reserve(hex.size() + hex.size() / 4);
    for (size_t i = 0; i < hex.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out.push_back(' ');
        out.push_back(hex[i]);
    }
    return out;
}

std::string bool_text(bool value) {
    return value ? "true" : "false";
}

}  // namespace libkorvel::ipc
