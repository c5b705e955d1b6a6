#pragma once
// The per-host memory of which TLS implementation, and which certificate mode, last led to a
// working connection. Both maps are process-wide, created empty on first use, each behind its own
// reader-writer lock; nothing ever takes both locks at once. Keys are the host text of a URL (with
// its port when the URL names one), compared as exact bytes.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel_common::tls {

enum class TlsType : uint8_t { Plain = 0, NativeTls = 1, BuiltinTls = 2 };

// "Plain", "NativeTls", "BuiltinTls".
std::string_view tls_type_name(TlsType type);

template <typename Value>
struct HostCache {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Value> map;
};

HostCache<TlsType>& tls_type_cache();
HostCache<bool>& tls_accept_invalid_cache();

// The cache key of a URL: after "://" and after the last at-sign, up to the first "/" or "?".
std::string_view url_domain(std::string_view url);

// Plain for "ws://" and "http://" URLs; otherwise the cached type, if any.
std::optional<TlsType> cached_tls_type(std::string_view url);
// False unless "allow-insecure-tls-fallback" is exactly "Y", and false for "ws://" and "http://"
// URLs; otherwise the cached flag, if any.
std::optional<bool> cached_accept_invalid_cert(std::string_view url);
// Remembers what just worked; ignored for "ws://" and "http://" URLs.
void record_tls_choice(std::string_view url, TlsType type, bool accept_invalid);

// Empties the TLS-type cache, then the accept-invalid-certificate cache, each under its own write
// lock taken alone. Run when the insecure-fallback option changes, so every host is tried afresh.
void clear_tls_caches();

}  // namespace qel_common::tls
