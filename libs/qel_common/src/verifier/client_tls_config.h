#pragma once
// The configuration of the built-in TLS client: its root store (the built-in anchors, then what
// the operating system trusts) and verifier, or NoVerifier, which accepts every certificate when
// the insecure fallback asks for it.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/result.h"
#include "qel_common/src/tls/tls_config.h"

namespace qel_common::verifier {

// The verifier that checks nothing. Stateless; each call of the interface succeeds.
class NoVerifier {
  public:
    static constexpr std::string_view kName = "NoVerifier";
    // The signature schemes it announces (TLS code points), in order.
    static constexpr std::array<uint16_t, 13> kSchemes = {
        0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601,
        0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808,
    };
    // The same schemes in OpenSSL's list syntax.
    static const char* openssl_sigalgs();
    std::string_view text() const { return kName; }
    bool requires_raw_public_keys() const { return false; }
};

// The operating system's trusted roots as one load gives them: the certificates (DER) and the
// errors met on the way.
struct LoadedRoots {
    std::vector<Bytes> certificates;
    std::vector<std::string> errors;
};
using RootLoader = std::function<LoadedRoots()>;

// The system's bundle: the file named by SSL_CERT_FILE, else /etc/ssl/certs/ca-certificates.crt,
// read anew on each call.
LoadedRoots load_native_roots();
// For tests: replaces the loader (an empty function restores the system's one).
RootLoader replace_native_root_loader(RootLoader loader);

// A new configuration on each call. With accept_invalid, NoVerifier and no roots; otherwise the
// built-in anchors followed by the loaded system roots, and the warning "native root CA
// certificate loading errors: {:?}" when loading reported errors.
Result<tls::SharedTlsConfig> client_tls_config(bool accept_invalid);

}  // namespace qel_common::verifier
