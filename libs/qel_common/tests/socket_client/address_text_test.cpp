// Server address texts: default port, neighbouring port, host and port, websocket endpoints.
#include <gtest/gtest.h>

#include <string>

#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/socket_client/address_text.h"
#include "testsupport/config_scope.h"
#include "testsupport/option_layer_fixture.h"

namespace {

using namespace qel_common::socket_client;
using korvel::testing::set_layer;

struct TextCase {
    const char* input;
    const char* expected;
};

TEST(WithDefaultPort, AddsThePortOnlyWhereNoneIsWritten) {
    const TextCase cases[] = {
        {"10.0.0.1", "10.0.0.1:21116"},
        {"srv", "srv:21116"},
        {"srv:21117", "srv:21117"},
        {"fe80::1", "[fe80::1]:21116"},
        {"[fe80::1]:21118", "[fe80::1]:21118"},
        // Not matched by the pattern, but they contain ":".
        {"[fe80::1]", "[fe80::1]"},
        {"::1", "::1"},
        {"", ":21116"},
        // Hexadecimal letters and a short port look like a bare IPv6 address.
        {"cafe:8080", "[cafe:8080]:21116"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(with_default_port(c.input), c.expected) << c.input;
}

TEST(OffsetPort, ShiftsExactlyOnePositivePort) {
    struct Case {
        const char* input;
        int32_t offset;
        const char* expected;
    };
    const Case cases[] = {
        {"srv:21116", -1, "srv:21115"},
        {"[2001:db8::1]:21116", -1, "[2001:db8::1]:21115"},
        {"srv:1", -1, "srv:0"},
        {"srv", -1, "srv"},
        {"srv:0", -1, "srv:0"},
        {"a:b:c", -1, "a:b:c"},
        // No hexadecimal group before the first ":", so it is split at every ":".
        {"[::1]:21116", -1, "[::1]:21116"},
        {"fe80::1", 5, "fe80::1"},
        {"cafe:8080", 1, "cafe:8080"},
        {"srv:+7", 1, "srv:8"},
        {"srv:-7", 1, "srv:-7"},
        {"srv:2147483648", -1, "srv:2147483648"},
        // Sums past the 32-bit range are written as the plain 64-bit number.
        {"srv:2147483647", 1, "srv:2147483648"},
        {"srv:2147483647", 2147483647, "srv:4294967294"},
        {"srv:1", -2147483647 - 1, "srv:-2147483647"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(offset_port(c.input, c.offset), c.expected) << c.input << " " << c.offset;
}

TEST(AddressPatterns, LongInputsAreMatchedWithoutRecursion) {
    std::string long_text;
    for (int i = 0; i < 30000; ++i)
        long_text += "a:";
    long_text += "a";
    EXPECT_TRUE(matches_ipv6_pattern(long_text));
    EXPECT_EQ(offset_port(long_text, 1), long_text);
    EXPECT_EQ(with_default_port(long_text), "[" + long_text + "]:21116");
    EXPECT_FALSE(split_host_and_port(long_text + "x").has_value());
}

TEST(SplitHostAndPort, KeepsBracketsAndRefusesNonPositivePorts) {
    EXPECT_EQ(split_host_and_port("[fe80::1]:21116"),
              (std::pair<std::string, int32_t>{"[fe80::1]", 21116}));
    EXPECT_EQ(split_host_and_port("server:+21116"),
              (std::pair<std::string, int32_t>{"server", 21116}));
    EXPECT_EQ(split_host_and_port("server:99999"),
              (std::pair<std::string, int32_t>{"server", 99999}));
    for (const char* text : {"server", "server:0", "server:-5", "server:abc", "a:b:c", "fe80::1",
                             "server: 1", "server:2147483648", "[fe80::1]:0"})
        EXPECT_FALSE(split_host_and_port(text).has_value()) << text;
}

class WebsocketEndpoint : public ::testing::Test {
  protected:
    void options(qel_common::StringMap entries) {
        set_layer(qel_common::config::override_settings_map(), std::move(entries));
    }
    korvel::testing::ConfigScope scope_;
};

TEST_F(WebsocketEndpoint, RewritesServerAddressesWhenWebsocketsAreOn) {
    options({{"allow-websocket", "Y"}, {"custom-rendezvous-server", "rs.test:21116"}});
    const TextCase cases[] = {
        {"10.0.0.1:21116", "ws://10.0.0.1:21118"},
        {"10.0.0.1:21115", "ws://10.0.0.1:21118"},
        {"10.0.0.1:21117", "ws://10.0.0.1:21119"},
        {"[fe80::1]:21116", "ws://[fe80::1]:21118"},
        {"fe80::1", "fe80::1"},
        {"server:21116", "ws://server/ws/id"},
        {"server:21115", "ws://server/ws/id"},
        {"server:21117", "ws://server/ws/relay"},
        {"server:+21116", "ws://server/ws/id"},
        {"server", "server"},
        {"server:0", "server:0"},
        {"server:-5", "server:-5"},
        {"server:abc", "server:abc"},
        {"a:b:c", "a:b:c"},
        {"", ""},
        {"ws://server:21118", "ws://server:21118"},
        {"wss://server/ws/id", "wss://server/ws/id"},
        // Ports have no upper bound; the arithmetic is 64-bit.
        {"server:2147483647", "ws://server/ws/relay"},
        {"10.0.0.1:2147483647", "ws://10.0.0.1:2147483649"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(websocket_endpoint(c.input), c.expected) << c.input;
}

TEST_F(WebsocketEndpoint, SchemeFollowsTheApiServer) {
    struct Case {
        const char* api;
        const char* id;
        const char* relay;
    };
    const Case cases[] = {
        {"https://api.test", "wss://server/ws/id", "wss://server/ws/relay"},
        {"HTTPS://api.test", "ws://server/ws/id", "ws://server/ws/relay"},
        {"http://api.test", "ws://server/ws/id", "ws://server/ws/relay"},
        {"https", "wss://server/ws/id", "wss://server/ws/relay"},
        {"", "ws://server/ws/id", "ws://server/ws/relay"},
    };
    for (const auto& c : cases) {
        options({{"allow-websocket", "Y"}, {"api-server", c.api}});
        EXPECT_EQ(websocket_endpoint("server:21116"), c.id) << c.api;
        EXPECT_EQ(websocket_endpoint("server:21117"), c.relay) << c.api;
    }
}

TEST_F(WebsocketEndpoint, RendezvousPortDecidesTheIdPath) {
    options({{"allow-websocket", "Y"}, {"custom-rendezvous-server", "rs.test:30000"}});
    EXPECT_EQ(websocket_endpoint("server:30000"), "ws://server/ws/id");
    EXPECT_EQ(websocket_endpoint("server:29999"), "ws://server/ws/id");
    EXPECT_EQ(websocket_endpoint("10.0.0.1:29999"), "ws://10.0.0.1:30002");
    EXPECT_EQ(websocket_endpoint("server:21116"), "ws://server/ws/relay");
    // A server without a port makes the rendezvous port 21116.
    options({{"allow-websocket", "Y"}, {"custom-rendezvous-server", "a:b:c"}});
    EXPECT_EQ(websocket_endpoint("server:21116"), "ws://server/ws/id");
}

TEST_F(WebsocketEndpoint, LeavesEveryTargetAloneUnlessExactlyY) {
    for (const char* value : {"y", "", "N", "Y "}) {
        options({{"allow-websocket", value}});
        EXPECT_EQ(websocket_endpoint("10.0.0.1:21116"), "10.0.0.1:21116") << value;
        EXPECT_EQ(websocket_endpoint("server:21116"), "server:21116") << value;
    }
}

}  // namespace
