#pragma once
// One configured TLS client: an OpenSSL context that both TLS implementations of this system are
// built on, with what it verifies. Connections hold it through a shared reference.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel_common/src/result.h"

namespace qel_common::tls {

class TlsClientConfig {
  public:
    // Takes over the context.
    TlsClientConfig(SSL_CTX* context, bool verify, std::string verifier_name, size_t root_count)
        : context_(context),
          verify_(verify),
          verifier_name_(std::move(verifier_name)),
          root_count_(root_count) {}
    ~TlsClientConfig() { SSL_CTX_free(context_); }
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    SSL_CTX* context() const { return context_; }
    // Whether the server's certificate and name are checked.
    bool verifies() const { return verify_; }
    std::string_view verifier_name() const { return verifier_name_; }
    size_t root_count() const { return root_count_; }

    // Prepares a session for the server: the name is sent (SNI) when it is no IP address, and,
    // when verifying, the certificate must be for that name or address (never its common name).
    Result<void> configure_session(SSL* ssl, std::string_view server_name) const;

  private:
    SSL_CTX* context_;
    bool verify_;
    std::string verifier_name_;
    size_t root_count_;
};

using SharedTlsConfig = std::shared_ptr<const TlsClientConfig>;

// TLS attempts made by the connection chains of this process, so tests can see how many a
// connection took.
uint64_t tls_attempts_made();
void count_tls_attempt();

// The text of OpenSSL's queued errors, with the verification result when the peer's certificate
// was the cause; the queue is emptied.
std::string openssl_error_text(SSL* ssl, std::string_view fallback);

}  // namespace qel_common::tls
