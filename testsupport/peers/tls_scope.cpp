/*
 * Clears the TLS caches before and after a test and resets the other process-wide TLS settings
 * after it, whether or not the test changed them. It also turns PEM certificates into the DER
 * bytes that the replaced root loader hands out.
 */
#include "testsupport/peers/tls_scope.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qel_common/src/tls/native_tls.h"
#include "qel_common/src/tls/tls_caches.h"
#include "qel_common/src/verifier/client_tls_config.h"

namespace korvel::testing {

TlsScope::TlsScope() {
    qel_common::tls::clear_tls_caches();
}

TlsScope::~TlsScope() {
    qel_common::tls::clear_tls_caches();
    qel_common::verifier::replace_native_root_loader({});
    qel_common::tls::set_native_trust_file_for_tests("");
    qel_common::tls::set_native_tls_unavailable_for_tests(false);
}

void TlsScope::trust_for_builtin(const std::filesystem::path& ca) {
    // The file is read here and its bytes are kept in the loader, so it need not exist any more
    // when the loader runs.
    qel_common::verifier::replace_native_root_loader([der = certificate_der(ca)] {
        return qel_common::verifier::LoadedRoots{{der}, {}};
    });
}

qel_common::Bytes certificate_der(const std::filesystem::path& path) {
    // A file that cannot be opened or holds no certificate gives empty bytes, not an exception.
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr)
        return {};
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr)
        return {};
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself; it must be released with
    // OPENSSL_free.
    const int n = i2d_X509(cert, &out);
    qel_common::Bytes der;
    if (n > 0)
        der.assign(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    return der;
}

}  // namespace korvel::testing
