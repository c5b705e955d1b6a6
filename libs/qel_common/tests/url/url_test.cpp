// The URL parser against the URL Standard's own conformance data (web-platform-tests), for every
// absolute URL of it, and the host-to-ASCII cases.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qel_common/src/url/url.h"

namespace {

using namespace qel_common::url;
using Json = nlohmann::json;

// If the file can't be opened, the failure is recorded but the caller goes on with an empty array,
// so its loop runs zero times and the test still ends as failed. Malformed JSON makes
// `Json::parse` throw, which GoogleTest reports as a failure of the running test.
Json read_data(const std::string& name) {
    const std::string path =
        std::string(KORVEL_SOURCE_DIR) + "/libs/qel_common/tests/url/data/" + name;
    std::ifstream in(path);
    if (!in)
        ADD_FAILURE() << "cannot open " << path;
    return in ? Json::parse(in) : Json::array();
}

// Inputs whose IDNA answer follows a later Unicode version than the system's ICU (72, Unicode 15):
// Unicode 15.1 made U+1E9E map to U+00DF instead of "ss", and made these characters (U+2F868 maps
// to one of them) valid or ignored instead of disallowed.
bool needs_newer_unicode(const std::string& input) {
    // The search is for the character's bytes anywhere in the input, so a URL with one of them in
    // its path is left out as well. A percent-encoded or Punycode spelling doesn't match and is
    // still checked.
    for (const char* text : {"\u1E9E", "\u180E", "\u206B", "\u04C0", "\U0002F868", "\u2183"})
        if (input.find(text) != std::string::npos)
            return true;
    return false;
}

// The data writes `search` and `hash` with their delimiter and gives "" both for a missing part
// and for an empty one. The parsed URL keeps those two apart, so they are folded together here:
// "a=b" gives "?a=b", while "" and `nullopt` both give "".
std::string with_prefix(const char* prefix, const std::optional<std::string>& part) {
    return part && !part->empty() ? prefix + *part : "";
}

// Each case is parsed once and then either must fail or must match the data part by part. Cases
// that need a base URL are left out, because `parse` is given the input alone.
TEST(UrlConformance, EveryAbsoluteCaseOfTheStandardsData) {
    int checked = 0;
    for (const Json& c : read_data("urltestdata.json")) {
        // Entries that aren't objects carry no test case; indexing them by key would throw.
        if (!c.is_object())
            continue;
        const std::string input = c["input"];
        const auto parsed = parse(input);
        if (!c["base"].is_null()) {
            // Only two cases name about:blank, both fragment-only references: with no base
            // they stay what a proxy setting like them is, no URL.
            if (c["base"] == "about:blank") {
                EXPECT_TRUE(std::holds_alternative<ParseError>(parsed)) << input;
            }
            continue;
        }
        if (needs_newer_unicode(input))
            continue;
        // Counted only after all the skips, so the number stands for cases that were really
        // compared.
        ++checked;
        // Only cases that must fail carry this key; for the others the default `false` leads on to
        // the comparison.
        if (c.value("failure", false)) {
            // The streamed text is evaluated only when the expectation fails. `std::get<Url>`
            // would throw if the result held the error that is expected here.
            EXPECT_TRUE(std::holds_alternative<ParseError>(parsed))
                << input << " parsed as " << std::get<Url>(parsed).href();
            continue;
        }
        // The pointer is null when the result holds an error. The assertion then leaves the whole
        // test, so no later line dereferences it and the remaining cases aren't run.
        const auto* url = std::get_if<Url>(&parsed);
        ASSERT_NE(url, nullptr) << input << ": " << error_text(std::get<ParseError>(parsed));
        EXPECT_EQ(url->href(), c["href"]) << input;
        // The data's protocol includes the colon, the parsed scheme does not: "https" is compared
        // as "https:".
        EXPECT_EQ(url->scheme + ":", c["protocol"]) << input;
        EXPECT_EQ(url->username, c["username"]) << input;
        EXPECT_EQ(url->password, c["password"]) << input;
        // A URL without a host and one with an empty host both have the hostname "" in the data.
        EXPECT_EQ(url->host ? url->host->text : "", c["hostname"]) << input;
        EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c["port"]) << input;
        EXPECT_EQ(url->path_text(), c["pathname"]) << input;
        EXPECT_EQ(with_prefix("?", url->query), c["search"]) << input;
        EXPECT_EQ(with_prefix("#", url->fragment), c["hash"]) << input;
        // Written again, the URL reads as itself.
        const auto again = parse(url->href());
        ASSERT_TRUE(std::holds_alternative<Url>(again)) << input;
        EXPECT_EQ(std::get<Url>(again).href(), url->href()) << input;
    }
    // A loop over missing or shortened data, or a skip that matches too much, would otherwise pass
    // without having compared anything.
    EXPECT_GT(checked, 500);
}

// There is no count of the checked cases here, but a file that can't be opened still fails the
// test through `read_data`.
TEST(UrlConformance, HostToAscii) {
    for (const Json& c : read_data("toascii.json")) {
        if (!c.is_object())
            continue;
        const std::string input = c["input"];
        if (needs_newer_unicode(input))
            continue;
        // The data's hosts go through a special URL, as the standard's own test runner does.
        const auto parsed = parse("https://" + input + "/x");
        // A null output marks a host that must be refused, which shows as a failure of the whole
        // URL.
        if (c["output"].is_null()) {
            EXPECT_TRUE(std::holds_alternative<ParseError>(parsed)) << input;
            continue;
        }
        const auto* url = std::get_if<Url>(&parsed);
        ASSERT_NE(url, nullptr) << input << ": " << error_text(std::get<ParseError>(parsed));
        EXPECT_EQ(url->host->text, c["output"]) << input;
    }
}

TEST(UrlParse, HostKindsAndTheValuesBehindThem) {
    struct Case {
        const char* input;
        HostKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"http://127.1/", HostKind::Ipv4, "127.0.0.1"},
        {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
        {"http://192.0x00A80001/", HostKind::Ipv4, "192.168.0.1"},
        {"http://[0:1:0:1:0:1:0:1]/", HostKind::Ipv6, "[0:1:0:1:0:1:0:1]"},
        {"http://[::ffff:127.0.0.1]/", HostKind::Ipv6, "[::ffff:7f00:1]"},
        {"https://fa\xC3\x9F.ExAmPlE/", HostKind::Domain, "xn--fa-hia.example"},
        {"http://%41%42c.example/", HostKind::Domain, "abc.example"},
        // A non-special scheme keeps a dotted quad as a name.
        {"socks5://127.0.0.1:1080", HostKind::Opaque, "127.0.0.1"},
        {"file:///etc/hosts", HostKind::Empty, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.input);
        ASSERT_TRUE(std::holds_alternative<Url>(parsed)) << c.input;
        // The host can be dereferenced for the file URL too: its host is present with the kind
        // `Empty`, not absent.
        const Host& host = *std::get<Url>(parsed).host;
        EXPECT_EQ(host.kind, c.kind) << c.input;
        EXPECT_EQ(host.text, c.text) << c.input;
    }
    // The number keeps the first octet in its highest byte, so 0x7F is the 127. The IPv6 value is
    // held as eight pieces, so index 7 is the last one, the 1 of "::1".
    EXPECT_EQ(std::get<Host>(parse_host("127.1", false)).ipv4, 0x7F000001u);
    EXPECT_EQ(std::get<Host>(parse_host("[::1]", true)).ipv6[7], 1);
}

TEST(UrlParse, ErrorsNameTheirCause) {
    struct Case {
        const char* input;
        ParseError error;
    };
    // The first input fails as a missing scheme because a scheme must begin with a letter. Percent
    // escapes are decoded before the host is checked: %00 becomes a forbidden character, while %FF
    // becomes a byte that isn't UTF-8 and so fails as a name.
    const Case cases[] = {
        {"127.0.0.1:1080", ParseError::MissingScheme},
        {"", ParseError::MissingScheme},
        {"http://", ParseError::EmptyHost},
        {"http://user@/", ParseError::EmptyHost},
        {"http://h:65536/", ParseError::InvalidPort},
        {"http://h:1x/", ParseError::InvalidPort},
        {"http://256.0.0.1/", ParseError::InvalidIpv4},
        {"http://[::1/", ParseError::InvalidIpv6},
        {"http://a<b/", ParseError::InvalidDomainCharacter},
        {"http://a%00b/", ParseError::InvalidDomainCharacter},
        {"socks5://a b/", ParseError::InvalidDomainCharacter},
        {"http://%FF/", ParseError::InvalidDomainName},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.input);
        ASSERT_TRUE(std::holds_alternative<ParseError>(parsed)) << c.input;
        EXPECT_EQ(std::get<ParseError>(parsed), c.error) << c.input;
    }
    EXPECT_EQ(error_text(ParseError::EmptyHost), "empty host");
    EXPECT_EQ(error_text(ParseError::InvalidPort), "invalid port number");
}

// Length alone is no error, since leading zeros don't change the value: the first port is 80,
// which is dropped as the default of http, and the second is kept as 81. 18446744073709551617 is
// 2^64 + 1 and would wrap to port 1. The hexadecimal host ends in 7f000001 and would wrap to
// 127.0.0.1. 4294967295 is the largest IPv4 number, and one more is refused.
TEST(UrlParse, LongPortsAndNumbersNeitherOverflowNorWrap) {
    EXPECT_EQ(std::get<Url>(parse("http://h:000000000000000000080/")).port, std::nullopt);
    EXPECT_EQ(std::get<Url>(parse("http://h:0000000000000000000081/")).port, 81);
    EXPECT_TRUE(std::holds_alternative<ParseError>(parse("http://h:18446744073709551617/")));
    EXPECT_TRUE(std::holds_alternative<ParseError>(parse("http://0x100000000000000007f000001/")));
    EXPECT_TRUE(std::holds_alternative<ParseError>(parse("http://4294967296/")));
    EXPECT_EQ(std::get<Url>(parse("http://4294967295/")).host->text, "255.255.255.255");
}

}  // namespace
