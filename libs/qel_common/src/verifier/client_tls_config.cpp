#include "qel_common/src/verifier/client_tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "qel_common/src/log.h"
#include "qel_common/src/verifier/trust_anchors.h"

namespace qel_common::verifier {

constexpr std::string_view LOG_TARGET = "qel_common::verifier";

namespace {

struct LoaderSlot {
    std::shared_mutex mutex;
    RootLoader loader;
};

LoaderSlot& loader_slot() {
    static LoaderSlot slot;
    return slot;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

SSL_CTX* new_client_context() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

}  // namespace

const char* NoVerifier::openssl_sigalgs() {
    return "RSA+SHA1:ECDSA+SHA1:RSA+SHA256:ECDSA+SHA256:RSA+SHA384:ECDSA+SHA384:RSA+SHA512:"
           "ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";
}

LoadedRoots load_native_roots() {
    LoadedRoots roots;
    const char* env = std::getenv("SSL_CERT_FILE");
    const std::string path = env && *env ? env : "/etc/ssl/certs/ca-certificates.crt";
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) {
        roots.errors.push_back(
            fmt::format("could not load certs from file {}: {}", path, std::strerror(errno)));
        return roots;
    }
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert)
            break;
        unsigned char* out = nullptr;
        const int length = i2d_X509(cert, &out);
        if (length > 0)
            roots.certificates.emplace_back(out, out + length);
        OPENSSL_free(out);
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    return roots;
}

RootLoader replace_native_root_loader(RootLoader loader) {
    std::unique_lock lock(loader_slot().mutex);
    std::swap(loader, loader_slot().loader);
    return loader;
}

Result<tls::SharedTlsConfig> client_tls_config(bool accept_invalid) {
    SSL_CTX* context = new_client_context();
    if (!context)
        return Error(ErrorKind::Other,
                     tls::openssl_error_text(nullptr, "cannot create a TLS context"));
    if (accept_invalid) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        // Announce the schemes NoVerifier names; a library that knows fewer keeps its own.
        if (SSL_CTX_set1_sigalgs_list(context, NoVerifier::openssl_sigalgs()) != 1)
            ERR_clear_error();
        return tls::SharedTlsConfig(std::make_shared<tls::TlsClientConfig>(
            context, false, std::string(NoVerifier::kName), 0));
    }

    RootStore store;
    builtin_trust_anchors(store, builtin_root_table());
    RootLoader loader;
    {
        std::shared_lock lock(loader_slot().mutex);
        loader = loader_slot().loader;
    }
    const LoadedRoots loaded = loader ? loader() : load_native_roots();
    if (!loaded.errors.empty())
        QLOG_WARN("native root CA certificate loading errors: {}", debug_list(loaded.errors));
    for (const Bytes& der : loaded.certificates) {
        if (auto anchor = anchor_from_certificate(der))
            store.anchors.push_back(std::move(*anchor));
    }
    auto x509_store = openssl_store(store);
    if (!x509_store.ok()) {
        SSL_CTX_free(context);
        return std::move(x509_store).error();
    }
    // Every member of the store is an anchor, whether or not it could be a self-signed root.
    X509_STORE_set_flags(*x509_store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(context, *x509_store);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return tls::SharedTlsConfig(std::make_shared<tls::TlsClientConfig>(
        context, true, "WebPkiServerVerifier", store.anchors.size()));
}

}  // namespace qel_common::verifier
