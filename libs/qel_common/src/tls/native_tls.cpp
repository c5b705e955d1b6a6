/*
 * Builds an OpenSSL client context that either verifies the peer against a trust file or does
 * without verification. native_tls_config copies the test settings out of mutex-guarded shared
 * state, chooses the trust file, configures the context and wraps it in a shared TlsClientConfig.
 */
#include "qel_common/src/tls/native_tls.h"

#include <openssl/err.h>

#include <cstdlib>
#include <mutex>

namespace qel_common::tls {

namespace {

struct NativeSeams {
    std::mutex mutex;
    std::string trust_file;
    bool unavailable = false;
};

NativeSeams& seams() {
    static NativeSeams s;
    return s;
}

}  // namespace

void set_native_trust_file_for_tests(std::string path) {
    std::lock_guard lock(seams().mutex);
    seams().trust_file = std::move(path);
}

void set_native_tls_unavailable_for_tests(bool unavailable) {
    std::lock_guard lock(seams().mutex);
    seams().unavailable = unavailable;
}

Result<SharedTlsConfig> native_tls_config(bool accept_invalid) {
    std::string trust_file;
    {
        std::lock_guard lock(seams().mutex);
        if (seams().unavailable)
            return Error(ErrorKind::Other, "the platform TLS implementation cannot be created");
        trust_file = seams().trust_file;
    }
    // The test file comes first, then a non-empty SSL_CERT_FILE, then the fixed system path.
    if (trust_file.empty()) {
        const char* env = std::getenv("SSL_CERT_FILE");
        trust_file = env && *env ? env : "/etc/ssl/certs/ca-certificates.crt";
    }
    // OpenSSL queues errors per thread; an old entry could otherwise be reported as the reason for
    // a failure here.
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return Error(ErrorKind::Other, openssl_error_text(nullptr, "cannot create a TLS context"));
    // A peer that closes without a TLS close message then counts as a normal end of stream, not an
    // error.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Lets a repeated write pass the same bytes from a different address, as when a buffer has
    // moved.
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    if (accept_invalid) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    } else {
        // A trust store that cannot be read leaves no root: every certificate then fails.
        if (SSL_CTX_load_verify_locations(context, trust_file.c_str(), nullptr) != 1)
            ERR_clear_error();
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    return SharedTlsConfig(
        std::make_shared<TlsClientConfig>(context, !accept_invalid, "NativeTls", 0));
}

}  // namespace qel_common::tls
