/*
 * Supplies the JsonWriter parts that are not inline: the number array for bytes and the escapes
 * that string asks for when it stops at a byte. Both append straight to the caller's buffer. The
 * decimal texts of all 256 byte values are computed at compile time, so writing a byte is one
 * table lookup and one append.
 */
#include "qel_common/src/json/writer.h"

#include <array>

namespace qel_common::json {

namespace {

struct ByteText {
    char text[4];
    std::uint8_t size;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
    std::array<ByteText, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int n = 0;
        if (i >= 100)
            t[i].text[n++] = static_cast<char>('0' + i / 100);
        // Testing i rather than the digit keeps an inner zero: 105 gives 1, 0, 5, while 7 gets one
        // digit.
        if (i >= 10)
            t[i].text[n++] = static_cast<char>('0' + (i / 10) % 10);
        t[i].text[n++] = static_cast<char>('0' + i % 10);
        t[i].size = static_cast<std::uint8_t>(n);
    }
    return t;
}

constexpr auto kByteTexts = make_byte_texts();

}  // namespace

void JsonWriter::bytes(std::span<const std::uint8_t> data) {
    out_.push_back('[');
    bool first = true;
    for (std::uint8_t b : data) {
        if (!first) {
            out_.push_back(',');
        }
        first = false;
        out_.append(kByteTexts[b].text, kByteTexts[b].size);
    }
    out_.push_back(']');
}

void JsonWriter::escape(unsigned char c) {
    switch (c) {
        case '"':
            out_.append("\\\"", 2);
            return;
        case '\\':
            out_.append("\\\\", 2);
            return;
        case '\b':
            out_.append("\\b", 2);
            return;
        case '\f':
            out_.append("\\f", 2);
            return;
        case '\n':
            out_.append("\\n", 2);
            return;
        case '\r':
            out_.append("\\r", 2);
            return;
        case '\t':
            out_.append("\\t", 2);
            return;
        default:
            break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out_.append(seq, 6);
}

}  // namespace qel_common::json
