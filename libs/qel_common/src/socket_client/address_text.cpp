/*
 * Reads and rewrites server address texts by shape alone, without resolving any name. The two
 * patterns decide first whether a text is an IP address, because the colons of a bare IPv6 address
 * must not be taken for a port separator. Splitting and port parsing then work on what remains,
 * and a text that does not fit is handed back unchanged or yields no value. websocket_endpoint
 * builds on these steps and also reads the configuration.
 */
#include "qel_common/src/socket_client/address_text.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/config/options.h"

namespace qel_common::socket_client {

namespace {

// RE2 runs in time linear in the input, so a long address from configuration or IPC cannot
// exhaust the stack as a backtracking engine would.
const RE2& ipv6_pattern() {
    // Built once, on first use. The first alternative is a bare address, the second a bracketed
    // one whose port is mandatory; the number of groups is not checked.
    static const RE2 pattern(
        R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
    return pattern;
}

const RE2& ipv4_pattern() {
    static const RE2 pattern(
        R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
    return pattern;
}

// N separators give N + 1 parts, empty ones included, so a caller's test for two parts means
// exactly one separator.
std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// A signed 32-bit decimal (optional sign, digits only) greater than 0.
std::optional<int32_t> positive_port(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // 2147483648 still passes here and is refused by the final range test.
        if (value > int64_t{INT32_MAX} + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value <= 0)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

bool matches_ipv6_pattern(std::string_view text) {
    return ipv6_pattern().ok() && RE2::FullMatch(text, ipv6_pattern());
}

bool matches_ipv4_pattern(std::string_view text) {
    return ipv4_pattern().ok() && RE2::FullMatch(text, ipv4_pattern());
}

std::string with_default_port(std::string_view address) {
    if (matches_ipv6_pattern(address)) {
        // The pattern accepts brackets only together with a port, so there is nothing to add.
        if (address.starts_with('['))
            return std::string(address);
        return fmt::format("[{}]:{}", address, kDefaultRendezvousPort);
    }
    if (address.find(':') != std::string_view::npos)
        return std::string(address);
    return fmt::format("{}:{}", address, kDefaultRendezvousPort);
}

std::string offset_port(std::string_view address, int32_t offset) {
    std::string_view separator = ":";
    if (matches_ipv6_pattern(address)) {
        if (!address.starts_with('['))
            return std::string(address);
        // Splitting at "]:" leaves the address's own colons alone, and the format below puts the
        // separator back: "[fe80::1]:21116" with offset 1 splits into "[fe80::1" and "21116" and
        // becomes "[fe80::1]:21117".
        separator = "]:";
    } else if (address.find(':') == std::string_view::npos) {
        return std::string(address);
    }
    const auto parts = split_all(address, separator);
    if (parts.size() != 2)
        return std::string(address);
    const auto port = positive_port(parts[1]);
    if (!port)
        return std::string(address);
    return fmt::format("{}{}{}", parts[0], separator, int64_t{*port} + int64_t{offset});
}

std::optional<std::pair<std::string, int32_t>> split_host_and_port(std::string_view text) {
    if (matches_ipv6_pattern(text)) {
        if (!text.starts_with('['))
            return std::nullopt;
        const auto parts = split_all(text, "]:");
        if (parts.size() != 2)
            return std::nullopt;
        const auto port = positive_port(parts[1]);
        if (!port)
            return std::nullopt;
        // The split consumed the closing bracket, so it is restored.
        return std::pair{std::string(parts[0]) + "]", *port};
    }
    if (text.find(':') == std::string_view::npos)
        return std::nullopt;
    // A text with two or more colons that is not IPv6, such as "a:b:80", gives no value.
    const auto parts = split_all(text, ":");
    if (parts.size() != 2)
        return std::nullopt;
    const auto port = positive_port(parts[1]);
    if (!port)
        return std::nullopt;
    return std::pair{std::string(parts[0]), *port};
}

std::string websocket_endpoint(std::string_view target) {
    if (config::option_value("allow-websocket") != "Y")
        return std::string(target);
    if (target.empty() || target.starts_with("ws://") || target.starts_with("wss://"))
        return std::string(target);
    const auto split = split_host_and_port(target);
    if (!split)
        return std::string(target);
    const auto& [host, port] = *split;
    const auto server = split_host_and_port(config::rendezvous_server());
    // The configured server may lack a usable port; the default then decides which path is chosen.
    const int64_t rendezvous_port = server ? server->second : kDefaultRendezvousPort;

    // 64-bit, so that ports near 2^31 cannot overflow.
    const int64_t p = port;
    // With rendezvous port 21116, 21116 maps to 21118 and 21115 also to 21118, both on /ws/id,
    // while 21117 maps to 21119 on /ws/relay.
    int64_t ws_port = p + 2;
    std::string_view path = "/ws/relay";
    if (p == rendezvous_port) {
        path = "/ws/id";
    } else if (p == rendezvous_port - 1) {
        ws_port = p + 3;
        path = "/ws/id";
    }
    // The whole target is tested, not the host, since a bracketed IPv6 host without its port would
    // not match. IP addresses get the shifted port and no path; names below get the path and no
    // port.
    if (matches_ipv4_pattern(target) || matches_ipv6_pattern(target))
        return fmt::format("ws://{}:{}", host, ws_port);
    const std::string api = config::option_value("api-server");
    const std::string_view scheme = api.size() >= 5 && api.starts_with("https") ? "wss" : "ws";
    return fmt::format("{}://{}{}", scheme, host, path);
}

}  // namespace qel_common::socket_client
