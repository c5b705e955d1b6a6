#pragma once
// The TLS state of a transport test, fresh at its start and put back at its end: the TLS choice
// caches, the loader of the system's roots, the platform TLS's trust file and whether the
// platform TLS can be created.

#include <filesystem>

#include "qel_common/src/framing/byte_buffer.h"

namespace korvel::testing {

class TlsScope {
  public:
    TlsScope();
    ~TlsScope();
    TlsScope(const TlsScope&) = delete;
    TlsScope& operator=(const TlsScope&) = delete;

    // The built-in client trusts the certificate (a PEM file) as if the system did, and no
    // other system root.
    static void trust_for_builtin(const std::filesystem::path& ca);
};

// The DER bytes of the first certificate of a PEM file.
qel_common::Bytes certificate_der(const std::filesystem::path& path);

}  // namespace korvel::testing
