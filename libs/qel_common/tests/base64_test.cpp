/*
 * Pins the base64 codec to the standard alphabet with exact padding: decoding refuses anything
 * else, and encoding gives text that decodes back.
 */
#include "qel_common/src/base64.h"

#include <gtest/gtest.h>

namespace {

using qel_common::decode_base64_standard;
using qel_common::encode_base64_standard;

TEST(StoredValueBase64, DecodingIsStrict) {
    EXPECT_EQ(decode_base64_standard("YWJj"), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(decode_base64_standard("YWI="), (std::vector<uint8_t>{'a', 'b'}));
    // Empty text is valid and gives an empty vector, unlike the nullopt of a refusal.
    EXPECT_EQ(decode_base64_standard(""), std::vector<uint8_t>{});
    // Bytes from 0x80 up are no base64 character (the decoder underneath reads them as "/").
    for (const char* bad : {"YWI", "YW I=", "YWI=\n", "YWJj====", "YW-_", "@@@@", "YQ\xc3\xa9",
                            "\xc3\xa9\xc3\xa9", "YQ\xff\xff", "Y===", "YQ=a", "=YWI", "YR=="}) {
        // Among the refused, `YW-_` uses the URL-safe alphabet and `YR==` has leftover bits that
        // are not zero: R is 010001, while the Q of `YQ==` is 010000.
        EXPECT_EQ(decode_base64_standard(bad), std::nullopt) << bad;
    }
}

TEST(StoredValueBase64, EncodingPadsAndDecodesBack) {
    const std::pair<std::vector<uint8_t>, std::string> cases[] = {{{}, ""},
                                                                  {{'a'}, "YQ=="},
                                                                  {{'a', 'b'}, "YWI="},
                                                                  {{'a', 'b', 'c'}, "YWJj"},
                                                                  {{0xfb, 0xff}, "+/8="}};
    // The last case reaches both `+` and `/`, the characters in which the alphabets differ.
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encode_base64_standard(bytes), text);
        EXPECT_EQ(decode_base64_standard(text), bytes) << text;
    }
}

}  // namespace
