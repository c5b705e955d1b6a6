#pragma once
// The platform's TLS implementation. On this build it is a second OpenSSL client with the system's
// trust store (the file of SSL_CERT_FILE, else /etc/ssl/certs/ca-certificates.crt, read on each
// call), TLS 1.0 at least, the server name sent and checked.

#include <string>

#include "qel_common/src/result.h"
#include "qel_common/src/tls/tls_config.h"

namespace qel_common::tls {

// Certificate verification is skipped when accept_invalid is set.
Result<SharedTlsConfig> native_tls_config(bool accept_invalid);

// For tests: the trust file to use instead of the system's (empty restores it), and whether the
// platform TLS can be created at all.
void set_native_trust_file_for_tests(std::string path);
void set_native_tls_unavailable_for_tests(bool unavailable);

}  // namespace qel_common::tls
