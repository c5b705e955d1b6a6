#pragma once
// URLs read as the WHATWG URL Standard's basic URL parser reads an absolute URL (no base): the
// proxy settings name that standard, and an RFC 3986 reader disagrees with it on user
// information, hosts and numbers, sometimes about which host to connect to.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel_common::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
    HostKind kind = HostKind::Empty;
    // The host as the standard serialises it: a domain in ASCII lower case, an IPv4 address in
    // dotted decimal, an IPv6 address compressed and in brackets.
    std::string text;
    uint32_t ipv4 = 0;
    std::array<uint16_t, 8> ipv6{};
};

enum class ParseError {
    MissingScheme,
    EmptyHost,
    InvalidPort,
    InvalidIpv4,
    InvalidIpv6,
    InvalidDomainCharacter,
    InvalidDomainName,
};

// The error's text, worded like the other errors that reach a proxy's error line.
std::string_view error_text(ParseError error);

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded as the standard writes it
    std::string password;
    // A ":" stood in the user information: the standard's record keeps no difference between
    // an empty and a missing password, and the proxy settings need it.
    bool password_given = false;
    std::optional<Host> host;
    std::optional<uint16_t> port;  // none when it is the scheme's default
    std::vector<std::string> path;
    std::optional<std::string> opaque_path;  // set instead of `path` for "mailto:x" forms
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    // The standard's serialisation ("href").
    std::string href() const;
    std::string path_text() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL; input that is not well-formed UTF-8 is read with each invalid
// sequence as U+FFFD, as the standard's strings of scalar values would hold it.
std::variant<Url, ParseError> parse(std::string_view input);

// The host parser on its own (the "host" of a special URL when `opaque` is false).
std::variant<Host, ParseError> parse_host(std::string_view input, bool opaque);

}  // namespace qel_common::url
