#pragma once
// The error of the proxy layer: one variant per way a proxied connection can fail, each with its
// display text. It converts into the general error of the transport keeping that text.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qel_common/src/result.h"

namespace qel_common::proxy {

class ProxyError {
  public:
    enum class Kind : uint8_t {
        IoError,
        TargetParseError,
        HttpParseError,
        MaximumResponseHeaderLengthExceeded,
        EndOfFile,
        UrlBadScheme,
        UrlParseScheme,
        NoHttpCode,
        HttpCode200,
        AddressResolutionFailed,
        NativeTlsError,
    };

    static ProxyError io(Error error) { return ProxyError(Kind::IoError, std::move(error)); }
    static ProxyError target_parse(std::string text) {
        return ProxyError(Kind::TargetParseError, std::move(text));
    }
    static ProxyError http_parse(std::string text) {
        return ProxyError(Kind::HttpParseError, std::move(text));
    }
    static ProxyError header_too_long(uint64_t length) {
        return ProxyError(Kind::MaximumResponseHeaderLengthExceeded, length);
    }
    static ProxyError end_of_file() { return ProxyError(Kind::EndOfFile, std::monostate{}); }
    static ProxyError url_bad_scheme(std::string text) {
        return ProxyError(Kind::UrlBadScheme, std::move(text));
    }
    static ProxyError url_parse(std::string text) {
        return ProxyError(Kind::UrlParseScheme, std::move(text));
    }
    static ProxyError no_http_code() { return ProxyError(Kind::NoHttpCode, std::monostate{}); }
    static ProxyError http_code(uint16_t code) {
        return ProxyError(Kind::HttpCode200, uint64_t{code});
    }
    static ProxyError address_resolution(std::string text) {
        return ProxyError(Kind::AddressResolutionFailed, std::move(text));
    }
    static ProxyError native_tls(std::string text) {
        return ProxyError(Kind::NativeTlsError, std::move(text));
    }

    Kind kind() const { return kind_; }
    // The display text of the table of variants.
    std::string display() const;
    // The variant's name with its payload in parentheses, texts quoted: HttpCode200(407).
    std::string debug() const;
    // The payload's own text for the variants that report an underlying cause.
    std::optional<std::string> cause() const;
    // The general error, display text kept; a passed time limit stays recognisable.
    Error to_error() const;
    // The I/O error an IoError carries.
    const Error* io_error() const { return std::get_if<Error>(&payload_); }

  private:
    using Payload = std::variant<std::monostate, Error, std::string, uint64_t>;
    ProxyError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

template <typename T>
using ProxyResult = std::variant<T, ProxyError>;

}  // namespace qel_common::proxy
