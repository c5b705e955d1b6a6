#pragma once
// The per-host memory of which TLS implementation, and which certificate mode, last led to a
// working connection. Both maps are process-wide, created empty on first use, each behind its own
// reader-writer lock; nothing ever takes both locks at once. Keys are the host text of a URL (with
// its port when the URL names one), compared as exact bytes.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace qel_common::tls {

enum class TlsType : uint8_t { Plain = 0, NativeTls = 1, BuiltinTls = 2 };

template <typename Value>
struct HostCache {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Value> map;
};

HostCache<TlsType>& tls_type_cache();
HostCache<bool>& tls_accept_invalid_cache();

// Empties the TLS-type cache, then the accept-invalid-certificate cache, each under its own write
// lock taken alone. Run when the insecure-fallback option changes, so every host is tried afresh.
void clear_tls_caches();

}  // namespace qel_common::tls
