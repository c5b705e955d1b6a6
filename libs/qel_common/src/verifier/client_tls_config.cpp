#include "qel_common/src/verifier/client_tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// Stand-ins of the system's certificates by the digest of their DER bytes: a configuration is
// built for every TLS set-up, and making a stand-in (decoding, re-encoding and signing) costs far
// more than hashing. The entry of a certificate that makes no anchor is kept too. Bounded: a roots
// file that keeps changing cannot grow it without end.
constexpr size_t kMaxCachedStandIns = 4096;

struct StandInCache {
    std::mutex mutex;
    // Whether the certificate makes an anchor, and its stand-in (none when its key is unusable).
    std::unordered_map<std::string, std::pair<bool, X509Handle>> by_digest;
};

StandInCache& stand_in_cache() {
    static auto* cache = new StandInCache;
    return *cache;
}

// Whether the certificate makes an anchor, and a reference to the stand-in that the store gets
// for it (the cache may drop its own at any time).
std::pair<bool, X509Handle> system_stand_in(const Bytes& der) {
    std::string digest(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(), der.data(),
                       der.size(), nullptr, 0);
    StandInCache& cache = stand_in_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.by_digest.find(digest);
    if (it == cache.by_digest.end()) {
        if (cache.by_digest.size() >= kMaxCachedStandIns)
            cache.by_digest.clear();
        // Decoded twice (once for the anchor, once for its stand-in), but only the first time
        // a certificate is seen.
        const auto anchor = anchor_from_certificate(der);
        it = cache.by_digest
                 .emplace(std::move(digest),
                          std::pair(anchor.has_value(),
                                    anchor ? stand_in_certificate(*anchor) : X509Handle()))
                 .first;
    }
    X509* cert = it->second.second.get();
    if (cert)
        X509_up_ref(cert);
    return {it->second.first, X509Handle(cert)};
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
    // The DER bytes of every certificate block, not parsed here: the store parses only those it
    // has not seen before.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
        const std::string_view kind(name);
        if ((kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD) && length > 0)
            roots.certificates.emplace_back(data, data + length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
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

    X509_STORE* x509_store = X509_STORE_new();
    if (!x509_store) {
        SSL_CTX_free(context);
        return Error(ErrorKind::OutOfMemory, "cannot create a certificate store");
    }
    // The built-in anchors never change and are made once per process; the system's roots are
    // read afresh for every configuration, and only a certificate not seen before is parsed.
    const auto& builtin = builtin_stand_ins();
    for (X509* cert : builtin)
        X509_STORE_add_cert(x509_store, cert);
    size_t anchors = builtin_root_table().size();
    RootLoader loader;
    {
        std::shared_lock lock(loader_slot().mutex);
        loader = loader_slot().loader;
    }
    const LoadedRoots loaded = loader ? loader() : load_native_roots();
    if (!loaded.errors.empty())
        QLOG_WARN("native root CA certificate loading errors: {}", debug_list(loaded.errors));
    for (const Bytes& der : loaded.certificates) {
        const auto [anchor, cert] = system_stand_in(der);
        anchors += anchor;
        if (cert)
            X509_STORE_add_cert(x509_store, cert.get());
    }
    // Every member of the store is an anchor, whether or not it could be a self-signed root.
    X509_STORE_set_flags(x509_store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(context, x509_store);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return tls::SharedTlsConfig(
        std::make_shared<tls::TlsClientConfig>(context, true, "WebPkiServerVerifier", anchors));
}

}  // namespace qel_common::verifier
