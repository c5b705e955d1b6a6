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

void JsonWriter::string_from(std::string_view text, size_t pos) {
    const char* p = text.data() + pos;
    const char* end = text.data() + text.size();
    const char* run = text.data();
    while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (!detail::kAsciiStringStop[c]) {
            ++p;
            continue;
        }
        if (c < 0x80) {
            out_.append(run, p);
            escape(c);
            run = ++p;
            continue;
        }
        size_t invalid = 1;
        const size_t n = utf8_sequence_length(text, static_cast<size_t>(p - text.data()), invalid);
        if (n != 0) {
            p += n;
            continue;
        }
        out_.append(run, p);
        out_.append("\xEF\xBF\xBD", 3);
        p += invalid;
        run = p;
    }
    out_.append(run, end);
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
