/*
 * Applies the server name and the verification rules to one OpenSSL session, and turns OpenSSL's
 * error queue into text. The session must be configured before its handshake, which sends the name
 * and checks the certificate against it.
 */
#include "qel_common/src/tls/tls_config.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>

#include <fmt/format.h>

namespace qel_common::tls {

namespace {
std::atomic<uint64_t> attempts{0};
}  // namespace

uint64_t tls_attempts_made() {
    return attempts.load();
}

void count_tls_attempt() {
    attempts.fetch_add(1);
}

Result<void> TlsClientConfig::configure_session(SSL* ssl, std::string_view server_name) const {
    const std::string name(server_name);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(name, ec);
    const bool is_ip = !ec;
    if (!is_ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
        return Error(ErrorKind::InvalidInput, openssl_error_text(ssl, "invalid server name"));
    if (!verify_)
        return ok_result();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int rc = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (rc != 1)
        return Error(ErrorKind::InvalidInput, openssl_error_text(ssl, "invalid server name"));
    return ok_result();
}

std::string openssl_error_text(SSL* ssl, std::string_view fallback) {
    std::string text;
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE)
            text =
                fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    }
    unsigned long code;
    // The oldest error gives the text unless verification already did. The loop still drains the
    // rest, because entries left in this thread's queue would mislead a later SSL_get_error.
    while ((code = ERR_get_error()) != 0) {
        if (!text.empty())
            continue;
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace qel_common::tls
