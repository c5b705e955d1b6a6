/*
 * Turns a proxy error into text and into the transport's general error. Two tables indexed by the
 * error's kind supply its name and its display template, and a visit over the payload fills them
 * in: nothing for an empty payload, the message of a wrapped Error, the value itself for a string
 * or number. The conversion to Error builds on the same display text.
 */
#include "qel_common/src/proxy/proxy_error.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace qel_common::proxy {

namespace {

// Indexed by the numeric value of Kind, so the order must match the enum exactly; a new kind needs
// an entry at the same position in both tables.
constexpr std::array<std::string_view, 11> kNames = {
    "IoError",        "TargetParseError",
    "HttpParseError", "MaximumResponseHeaderLengthExceeded",
    "EndOfFile",      "UrlBadScheme",
    "UrlParseScheme", "NoHttpCode",
    "HttpCode200",    "AddressResolutionFailed",
    "NativeTlsError",
};

constexpr std::array<std::string_view, 11> kTexts = {
    "IO Error: {}",
    "Target parse error: {}",
    "HTTP parse error: {}",
    "The maximum response header length is exceeded: {}",
    "The end of file is reached",
    "The url is error: {}",
    "The url parse error: {}",
    "No HTTP code was found in the response",
    "The HTTP code is not equal 200: {}",
    "The proxy address resolution failed: {}",
    "The native tls error: {}",
};

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string ProxyError::display() const {
    const auto index = static_cast<size_t>(kind_);
    return std::visit(
        [&](const auto& payload) -> std::string {
            using P = std::decay_t<decltype(payload)>;
            // The templates of these kinds have no placeholder, so the text is returned
            // unformatted.
            if constexpr (std::is_same_v<P, std::monostate>)
                return std::string(kTexts[index]);
            else if constexpr (std::is_same_v<P, Error>)
                return fmt::format(fmt::runtime(kTexts[index]), payload.message());
            else
                return fmt::format(fmt::runtime(kTexts[index]), payload);
        },
        payload_);
}

std::string ProxyError::debug() const {
    const auto name = kNames[static_cast<size_t>(kind_)];
    return std::visit(
        [&](const auto& payload) -> std::string {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, std::monostate>)
                return std::string(name);
            else if constexpr (std::is_same_v<P, Error>)
                return fmt::format("{}({})", name, quoted(payload.message()));
            else if constexpr (std::is_same_v<P, std::string>)
                return fmt::format("{}({})", name, quoted(payload));
            else
                return fmt::format("{}({})", name, payload);
        },
        payload_);
}

std::optional<std::string> ProxyError::cause() const {
    switch (kind_) {
        // std::get throws on a mismatch; the factories pair each kind with its payload type, which
        // keeps these calls valid.
        case Kind::IoError:
            return std::get<Error>(payload_).message();
        case Kind::HttpParseError:
        case Kind::UrlParseScheme:
        case Kind::NativeTlsError:
            return std::get<std::string>(payload_);
        default:
            return std::nullopt;
    }
}

Error ProxyError::to_error() const {
    // A wrapped I/O error passes on its kind and OS code, so callers can still tell failures
    // apart; the other variants become Other.
    if (const Error* io = io_error())
        return Error(io->kind(), display(), io->os_code());
    return Error(ErrorKind::Other, display());
}

}  // namespace qel_common::proxy
