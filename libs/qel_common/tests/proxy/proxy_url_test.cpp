// The proxy URL, the bytes the proxy clients send, and the proxy error texts.
#include <gtest/gtest.h>

#include <map>

#include "qel_common/src/proxy/http_connect.h"
#include "qel_common/src/proxy/proxy_connect.h"
#include "qel_common/src/proxy/proxy_error.h"
#include "qel_common/src/proxy/proxy_url.h"
#include "qel_common/src/proxy/socks5.h"
#include "qel_common/src/tcp/socket_factory.h"

namespace {

using namespace qel_common::proxy;
using qel_common::Bytes;
using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Result;
using qel_common::tcp::Endpoint;

Endpoint endpoint(const char* text) {
    return *qel_common::tcp::parse_socket_address(text);
}

// Names resolve from a table, so no test asks the system resolver about made-up hosts.
using Names = std::map<std::string, std::vector<std::string>>;

class FakeResolver {
  public:
    explicit FakeResolver(std::map<std::string, std::vector<std::string>> names) {
        previous_ = qel_common::tcp::replace_resolver(
            [names = std::move(names)](const std::string& host,
                                       uint16_t port) -> Result<std::vector<Endpoint>> {
                auto it = names.find(host);
                if (it == names.end())
                    return Error(ErrorKind::Other,
                                 "failed to lookup address information: Name or "
                                 "service not known");
                std::vector<Endpoint> out;
                for (const auto& a : it->second)
                    out.emplace_back(boost::asio::ip::make_address(a), port);
                return out;
            });
    }
    ~FakeResolver() { qel_common::tcp::replace_resolver(previous_); }

  private:
    qel_common::tcp::Resolver previous_;
};

std::string error_text(const ProxyResult<ParsedProxy>& result) {
    const auto* error = std::get_if<ProxyError>(&result);
    return error ? error->display() : "(parsed)";
}

TEST(ParseProxyUrl, KindsAddressesAndDefaultPorts) {
    FakeResolver resolver(Names{{"proxyhost", {"192.0.2.7"}}, {"127.0.0.1", {"127.0.0.1"}}});
    struct Case {
        const char* url;
        ProxyScheme expected;
        const char* address_text;
    };
    const Case cases[] = {
        {"127.0.0.1:1080", Socks5Proxy{endpoint("127.0.0.1:1080"), {}}, "127.0.0.1:1080"},
        {"proxyhost", Socks5Proxy{endpoint("192.0.2.7:1080"), {}}, "192.0.2.7:1080"},
        {"socks5://[::1]:1081", Socks5Proxy{endpoint("[::1]:1081"), {}}, "[::1]:1081"},
        {"SOCKS5://proxyhost:9", Socks5Proxy{endpoint("192.0.2.7:9"), {}}, "192.0.2.7:9"},
        {"http://proxyhost:80", HttpProxy{"proxyhost", {}}, "proxyhost:80"},
        {"http://ProxyHost:8080", HttpProxy{"proxyhost:8080", {}}, "proxyhost:8080"},
        {"https://proxyhost", HttpsProxy{"proxyhost", {}}, "proxyhost:443"},
        {"https://proxyhost:443", HttpsProxy{"proxyhost", {}}, "proxyhost:443"},
        {"https://proxyhost:8443", HttpsProxy{"proxyhost:8443", {}}, "proxyhost:8443"},
        {"http://[::1]:3128", HttpProxy{"[::1]:3128", {}}, "[::1]:3128"},
        {"https://[::1]", HttpsProxy{"[::1]", {}}, "[::1]:443"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_proxy_url(c.url, 1234);
        ASSERT_TRUE(std::holds_alternative<ParsedProxy>(parsed))
            << c.url << ": " << error_text(parsed);
        const auto& proxy = std::get<ParsedProxy>(parsed);
        EXPECT_EQ(proxy.scheme, c.expected) << c.url;
        EXPECT_EQ(proxy.timeout_ms, 1234u);
        EXPECT_EQ(proxy_address_text(proxy.scheme), c.address_text) << c.url;
    }
}

// Texts that an RFC 3986 reader takes apart differently, some of them to another host.
TEST(ParseProxyUrl, ReadAsTheUrlStandardReadsThem) {
    struct Case {
        const char* url;
        ProxyScheme expected;
    };
    const Case cases[] = {
        // The last at-sign ends the user information: the password is "p@ss", not a host.
        {"http://user:p@ss@127.0.0.1:8080",
         HttpProxy{"127.0.0.1:8080", ProxyAuth{"user", "p%40ss"}}},
        {"  http://proxyhost:8080 \n", HttpProxy{"proxyhost:8080", {}}},
        {"http://proxy\thost:80\r\n", HttpProxy{"proxyhost", {}}},
        {"http:\\\\proxyhost:8080\\", HttpProxy{"proxyhost:8080", {}}},
        {"http:proxyhost:8080", HttpProxy{"proxyhost:8080", {}}},
        {"http:/proxyhost", HttpProxy{"proxyhost", {}}},
        {"http://127.1:3128", HttpProxy{"127.0.0.1:3128", {}}},
        {"http://0x7f.1", HttpProxy{"127.0.0.1", {}}},
        {"https://192.0x00A80001", HttpsProxy{"192.168.0.1", {}}},
        {"https://fa\xC3\x9F.ExAmPlE/", HttpsProxy{"xn--fa-hia.example", {}}},
        {"http://%70roxyhost", HttpProxy{"proxyhost", {}}},
        {"http://[0:1:0:1:0:1:0:1]:3128", HttpProxy{"[0:1:0:1:0:1:0:1]:3128", {}}},
        {"http://[0:0:0:0:0:0:0:1]", HttpProxy{"[::1]", {}}},
        {"socks5://[0:0::1]:1081", Socks5Proxy{endpoint("[::1]:1081"), {}}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_proxy_url(c.url, 0);
        ASSERT_TRUE(std::holds_alternative<ParsedProxy>(parsed))
            << c.url << ": " << error_text(parsed);
        EXPECT_EQ(std::get<ParsedProxy>(parsed).scheme, c.expected) << c.url;
    }
}

TEST(ParseProxyUrl, ErrorsCarryTheirTextsWithoutSecrets) {
    FakeResolver resolver(Names{{"nowhere", {}}});
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"proxyhost:1080", "The url is error: proxyhost:1080"},
        {"ftp://proxyhost:21", "The url is error: ftp"},
        {"socks4://proxyhost:1080", "The url is error: socks4"},
        {"socks5://nowhere:1080", "The url parse error: empty host"},
        {"socks5://unknown:1080",
         "IO Error: failed to lookup address information: Name or service not known"},
        {"http://proxyhost:65536", "The url parse error: invalid port number"},
        {"http://256.1.1.1", "The url parse error: invalid IPv4 address"},
        {"http://[::1", "The url parse error: invalid IPv6 address"},
        {"http://proxy host", "The url parse error: invalid domain character"},
        {"http://user@", "The url parse error: empty host"},
        {"socks5://", "The url is error: socks5://"},
        // Read with the scheme "alice": the password must not reach the text.
        {"alice:s3cret@proxy:1080", "The url is error: ***@proxy:1080"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(parse_proxy_url(c.url, 0)), c.expected) << c.url;
    EXPECT_EQ(error_text(parse_proxy_url("", 0)).rfind("The url", 0), 0u);
}

TEST(ParseProxyUrl, CredentialsOnlyWithAPassword) {
    struct Case {
        const char* url;
        std::optional<ProxyAuth> expected;
    };
    const Case cases[] = {
        {"http://alice:s3cret@proxyhost:3128", ProxyAuth{"alice", "s3cret"}},
        {"http://alice@proxyhost:3128", std::nullopt},
        {"http://:s3cret@proxyhost:3128", ProxyAuth{"", "s3cret"}},
        {"http://alice:@proxyhost:3128", ProxyAuth{"alice", ""}},
        // Percent-escapes stay as the URL writes them.
        {"https://al%40ce:p%3Ass@proxyhost", ProxyAuth{"al%40ce", "p%3Ass"}},
        {"socks5://bob:pw@127.0.0.1:1080", ProxyAuth{"bob", "pw"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_proxy_url(c.url, 0);
        ASSERT_TRUE(std::holds_alternative<ParsedProxy>(parsed)) << c.url;
        EXPECT_EQ(proxy_auth(std::get<ParsedProxy>(parsed).scheme), c.expected) << c.url;
    }
    auto parsed = std::get<ParsedProxy>(parse_proxy_url("http://alice:s3cret@proxyhost", 0));
    set_proxy_auth(parsed, "carol", "pw2");
    EXPECT_EQ(proxy_auth(parsed.scheme), (ProxyAuth{"carol", "pw2"}));
}

TEST(ProxyTexts, TlsDomainAndTargetForms) {
    EXPECT_EQ(proxy_tls_domain(HttpsProxy{"proxyhost:8443", {}}), "proxyhost");
    EXPECT_EQ(proxy_tls_domain(HttpProxy{"proxyhost", {}}), "proxyhost");
    // An IP literal, without brackets: the TLS client sends it as no server name.
    EXPECT_EQ(proxy_tls_domain(HttpsProxy{"[::1]:8443", {}}), "::1");
    EXPECT_EQ(proxy_tls_domain(HttpsProxy{"[2001:db8::7]", {}}), "2001:db8::7");
    EXPECT_EQ(proxy_tls_domain(Socks5Proxy{endpoint("[::1]:1080"), {}}), "::1");
    EXPECT_EQ(host_with_default_port("h", 80), "h:80");
    EXPECT_EQ(host_with_default_port("h:1", 80), "h:1");
    EXPECT_EQ(host_with_default_port("[::1]", 443), "[::1]:443");
    EXPECT_EQ(host_with_default_port("[::1]:8443", 443), "[::1]:8443");
    EXPECT_EQ(target_host_and_port(TargetAddress{endpoint("[::1]:21117")}),
              (std::pair<std::string, uint16_t>{"[::1]", 21117}));

    struct Case {
        std::string text;
        std::optional<TargetAddress> expected;
        const char* error;
    };
    const Case cases[] = {
        {"10.1.2.3:21116", TargetAddress{endpoint("10.1.2.3:21116")}, ""},
        {"[2001:db8::1]:21116", TargetAddress{endpoint("[2001:db8::1]:21116")}, ""},
        {"srv:21116", TargetAddress{DomainTarget{"srv", 21116}}, ""},
        {"srv", std::nullopt, "invalid address format"},
        {"srv:65536", std::nullopt, "invalid port value"},
        {"srv:x", std::nullopt, "invalid port value"},
        {std::string(256, 'a') + ":1", std::nullopt, "overlong domain"},
        {std::string(255, 'a') + ":1", TargetAddress{DomainTarget{std::string(255, 'a'), 1}}, ""},
        // A port is decimal digits only, as on every other path to a host:port text.
        {"srv:+21116", std::nullopt, "invalid port value"},
        {"1.2.3.4:+5", std::nullopt, "invalid port value"},
        {"srv: 1", std::nullopt, "invalid port value"},
        // A NUL ends a C string, not the host: no numeric address, and no name either.
        {std::string("10.1.2.3\0.attacker.example:21116", 32), std::nullopt,
         "invalid address format"},
        {std::string("[::1\0junk]:80", 13), std::nullopt, "invalid address format"},
        // Line breaks from a server's list must never reach a request line or a header.
        {"srv\r\nX-Injected: 1\r\n:21116", std::nullopt, "invalid address format"},
        {"srv\x7f:21116", std::nullopt, "invalid address format"},
    };
    for (const auto& c : cases) {
        auto target = target_address_from_text(c.text);
        if (c.expected) {
            ASSERT_TRUE(target.ok()) << c.text;
            EXPECT_EQ(*target, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(target.ok()) << c.text;
            EXPECT_EQ(target.error().message(), c.error);
        }
    }
}

TEST(HttpConnectRequest, ExactBytes) {
    EXPECT_EQ(http_connect_request(HttpProxy{"p", {}}, "srv", 21117),
              "CONNECT srv:21117 HTTP/1.1\r\nHost: srv:21117\r\n\r\n");
    EXPECT_EQ(http_connect_request(HttpsProxy{"p", ProxyAuth{"alice", "s3cret"}}, "srv", 21117),
              "CONNECT srv:21117 HTTP/1.1\r\nHost: srv:21117\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
    const auto [host, port] = target_host_and_port(TargetAddress{endpoint("[::1]:21117")});
    EXPECT_EQ(http_connect_request(HttpProxy{"p", {}}, host, port),
              "CONNECT [::1]:21117 HTTP/1.1\r\nHost: [::1]:21117\r\n\r\n");
    // SOCKS5 credentials never go into a CONNECT request.
    EXPECT_EQ(
        http_connect_request(Socks5Proxy{endpoint("127.0.0.1:1"), ProxyAuth{"a", "b"}}, "s", 1),
        "CONNECT s:1 HTTP/1.1\r\nHost: s:1\r\n\r\n");
}

TEST(Socks5Bytes, GreetingRequestAndReplies) {
    EXPECT_EQ(socks5_greeting(false), (Bytes{0x05, 0x01, 0x00}));
    EXPECT_EQ(socks5_greeting(true), (Bytes{0x05, 0x02, 0x00, 0x02}));
    EXPECT_EQ(socks5_connect_request(TargetAddress{endpoint("10.1.2.3:21116")}),
              (Bytes{0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x52, 0x7C}));
    EXPECT_EQ(
        socks5_connect_request(TargetAddress{endpoint("[::1]:80")}),
        (Bytes{0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}));
    EXPECT_EQ(socks5_connect_request(TargetAddress{DomainTarget{"srv", 21116}}),
              (Bytes{0x05, 0x01, 0x00, 0x03, 3, 's', 'r', 'v', 0x52, 0x7C}));
    EXPECT_EQ(*socks5_password_request(ProxyAuth{"al", "pw1"}),
              (Bytes{0x01, 2, 'a', 'l', 3, 'p', 'w', '1'}));
    EXPECT_FALSE(socks5_password_request(ProxyAuth{"", "pw"}).ok());
    EXPECT_FALSE(socks5_password_request(ProxyAuth{std::string(256, 'u'), "pw"}).ok());

    const Bytes no_method{0x05, 0xFF};
    EXPECT_EQ(socks5_method_reply(no_method, true).error().message(), "no acceptable auth methods");
    const Bytes password_chosen{0x05, 0x02};
    EXPECT_FALSE(socks5_method_reply(password_chosen, false).ok());
    EXPECT_EQ(*socks5_method_reply(password_chosen, true), 0x02);
    const Bytes denied{0x01, 0x01};
    EXPECT_EQ(socks5_password_reply(denied).error().message(), "password authentication failed");

    struct Case {
        Bytes reply;
        std::variant<size_t, size_t, std::string> outcome;  // need total, bound length, error
    };
    const Case cases[] = {
        {{0x05, 0x00}, std::variant<size_t, size_t, std::string>(std::in_place_index<0>, 5)},
        {{0x05, 0x00, 0x00, 0x01, 1},
         std::variant<size_t, size_t, std::string>(std::in_place_index<0>, 10)},
        {{0x05, 0x00, 0x00, 0x03, 4},
         std::variant<size_t, size_t, std::string>(std::in_place_index<0>, 11)},
        {{0x05, 0x00, 0x00, 0x04, 0},
         std::variant<size_t, size_t, std::string>(std::in_place_index<0>, 22)},
        {{0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 80},
         std::variant<size_t, size_t, std::string>(std::in_place_index<1>, 10)},
        {{0x05, 0x05, 0x00, 0x01, 0}, std::string("connection refused")},
        {{0x05, 0x02, 0x00, 0x01, 0}, std::string("connection not allowed by ruleset")},
        {{0x04, 0x00, 0x00, 0x01, 0}, std::string("invalid response version")},
        {{0x05, 0x00, 0x01, 0x01, 0}, std::string("invalid reserved byte")},
        {{0x05, 0x00, 0x00, 0x07, 0}, std::string("unknown address type")},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socks5_reply(c.reply);
        if (c.outcome.index() == 0) {
            ASSERT_TRUE(std::holds_alternative<Socks5ReplyNeed>(parsed));
            EXPECT_EQ(std::get<Socks5ReplyNeed>(parsed).total, std::get<0>(c.outcome));
        } else if (c.outcome.index() == 1) {
            ASSERT_TRUE(std::holds_alternative<Socks5Bound>(parsed));
            EXPECT_EQ(std::get<Socks5Bound>(parsed).length, std::get<1>(c.outcome));
        } else {
            ASSERT_TRUE(std::holds_alternative<Error>(parsed));
            EXPECT_EQ(std::get<Error>(parsed).message(), std::get<2>(c.outcome));
        }
    }
}

TEST(ProxyErrorTexts, EveryVariantDisplaysItsText) {
    struct Case {
        ProxyError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ProxyError::io(Error(ErrorKind::Other, "boom")), "IO Error: boom", "IoError(\"boom\")"},
        {ProxyError::target_parse("bad"), "Target parse error: bad", "TargetParseError(\"bad\")"},
        {ProxyError::http_parse("too many headers"), "HTTP parse error: too many headers",
         "HttpParseError(\"too many headers\")"},
        {ProxyError::header_too_long(4097), "The maximum response header length is exceeded: 4097",
         "MaximumResponseHeaderLengthExceeded(4097)"},
        {ProxyError::end_of_file(), "The end of file is reached", "EndOfFile"},
        {ProxyError::url_bad_scheme("ftp"), "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
        {ProxyError::url_parse("empty host"), "The url parse error: empty host",
         "UrlParseScheme(\"empty host\")"},
        {ProxyError::no_http_code(), "No HTTP code was found in the response", "NoHttpCode"},
        {ProxyError::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
        {ProxyError::address_resolution("invalid dns name"),
         "The proxy address resolution failed: invalid dns name",
         "AddressResolutionFailed(\"invalid dns name\")"},
        {ProxyError::native_tls("handshake"), "The native tls error: handshake",
         "NativeTlsError(\"handshake\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.to_error().message(), c.display);
    }
    EXPECT_EQ(ProxyError::io(Error(ErrorKind::Other, "boom")).cause(), "boom");
    EXPECT_EQ(ProxyError::http_code(407).cause(), std::nullopt);
}

TEST(SplitHostPort, DefaultPortForMissingOrUnparsablePorts) {
    FakeResolver resolver(Names{{"proxyhost", {"192.0.2.9"}},
                                {"empty", std::vector<std::string>{}},
                                {"::ffff:7f00:1", {"::ffff:127.0.0.1"}},
                                {"::1", {"::1"}}});
    struct Case {
        const char* text;
        uint16_t default_port;
        const char* expected;
    };
    const Case cases[] = {
        {"proxyhost", 443, "192.0.2.9:443"},
        {"proxyhost:abc", 80, "192.0.2.9:80"},
        {"proxyhost:+8080", 80, "192.0.2.9:8080"},
        {"proxyhost:70000", 80, "192.0.2.9:80"},
        // A bracketed host ends at its "]"; the resolver is asked for the bare address.
        {"[::ffff:7f00:1]:8080", 80, "[::ffff:127.0.0.1]:8080"},
        {"[::1]", 443, "[::1]:443"},
        {"[::1]:+3128", 80, "[::1]:3128"},
        {"[::1]:abc", 80, "[::1]:80"},
    };
    for (const auto& c : cases) {
        auto resolved = split_host_port(c.text, c.default_port);
        ASSERT_TRUE(std::holds_alternative<Endpoint>(resolved)) << c.text;
        EXPECT_EQ(qel_common::tcp::endpoint_text(std::get<Endpoint>(resolved)), c.expected);
    }
    EXPECT_EQ(std::get<ProxyError>(split_host_port("empty:1", 80)).display(),
              "The proxy address resolution failed: empty:1");
}

TEST(ConnectReplyReader, ReadsTheHeaderAndLeavesWhatFollows) {
    struct Case {
        std::string reply;
        std::string expected;  // "" accepted, else the error text
    };
    std::string seventeen = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 17; ++i)
        seventeen += "H" + std::to_string(i) + ": v\r\n";
    std::string sixteen = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 16; ++i)
        sixteen += "H" + std::to_string(i) + ": v\r\n";
    const std::string long_ending = "HTTP/1.1 200 OK\r\nX: " + std::string(4100, 'a') + "\r\n\r\n";
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
        {"HTTP/1.0 200 OK\r\nProxy-agent: p\r\n\r\n", ""},
        {sixteen + "\r\n", ""},
        {seventeen + "\r\n", "HTTP parse error: too many headers"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "The HTTP code is not equal 200: 407"},
        {"\r\n\r\n", "No HTTP code was found in the response"},
        {"SSH-2.0-x\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        {long_ending, "The maximum response header length is exceeded: 4097"},
        {"HTTP/1.1 200 OK\r\n", "The end of file is reached"},
        {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        ConnectReplyReader reader;
        qel_common::ByteBuffer input;
        input.append(c.reply + "tail");
        auto step = reader.feed(input, c.expected == "The end of file is reached");
        if (c.expected == "The end of file is reached") {
            // "tail" is the stream's last line, cut short.
            ASSERT_TRUE(std::holds_alternative<ProxyError>(step));
            EXPECT_EQ(std::get<ProxyError>(step).display(), c.expected);
            continue;
        }
        if (c.expected.empty()) {
            ASSERT_TRUE(std::holds_alternative<ConnectReplyReader::Accepted>(step)) << c.reply;
            EXPECT_EQ(qel_common::as_text(input.bytes()), "tail");
        } else {
            ASSERT_TRUE(std::holds_alternative<ProxyError>(step)) << c.reply;
            EXPECT_EQ(std::get<ProxyError>(step).display(), c.expected);
        }
    }
}

TEST(ConnectReplyReader, AnEndlessLineStopsAtTheLimit) {
    ConnectReplyReader reader;
    qel_common::ByteBuffer input;
    input.append("HTTP/1.1 200 OK\r\n");
    auto step = reader.feed(input, false);
    EXPECT_TRUE(std::holds_alternative<ConnectReplyReader::NeedMore>(step));
    for (int i = 0; i < 100 && std::holds_alternative<ConnectReplyReader::NeedMore>(step); ++i) {
        input.append(std::string(1000, 'x'));
        step = reader.feed(input, false);
    }
    ASSERT_TRUE(std::holds_alternative<ProxyError>(step));
    EXPECT_EQ(std::get<ProxyError>(step).kind(),
              ProxyError::Kind::MaximumResponseHeaderLengthExceeded);
}

}  // namespace
