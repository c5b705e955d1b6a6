/*
 * Remembers, per host, the TLS type and certificate mode that a caller reports after connecting,
 * and answers later lookups. A URL with a plain scheme bypasses both maps; any other is cut down
 * to its host text, the key in both. A recording updates the two maps one after the other, so a
 * reader in between can see the new type beside the old flag.
 */
#include "qel_common/src/tls/tls_caches.h"

#include <mutex>

#include "qel_common/src/config/options.h"

namespace qel_common::tls {

HostCache<TlsType>& tls_type_cache() {
    static HostCache<TlsType> cache;
    return cache;
}

HostCache<bool>& tls_accept_invalid_cache() {
    static HostCache<bool> cache;
    return cache;
}

namespace {

template <typename Value>
void clear(HostCache<Value>& cache) {
    std::unique_lock lock(cache.mutex);
    cache.map.clear();
}

template <typename Value>
std::optional<Value> lookup(HostCache<Value>& cache, std::string_view key) {
    std::shared_lock lock(cache.mutex);
    auto it = cache.map.find(std::string(key));
    if (it == cache.map.end())
        return std::nullopt;
    // The value is copied out while the shared lock is held, so it stays valid if a writer then
    // replaces the entry.
    return it->second;
}

template <typename Value>
void insert(HostCache<Value>& cache, const std::string& key, Value value) {
    std::unique_lock lock(cache.mutex);
    cache.map.insert_or_assign(key, value);
}

bool is_plain_url(std::string_view url) {
    return url.starts_with("ws://") || url.starts_with("http://");
}

}  // namespace

std::string_view tls_type_name(TlsType type) {
    switch (type) {
        case TlsType::Plain:
            return "Plain";
        case TlsType::NativeTls:
            return "NativeTls";
        case TlsType::BuiltinTls:
            return "BuiltinTls";
    }
    return "Plain";
}

std::string_view url_domain(std::string_view url) {
    std::string_view rest = url;
    if (const size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
        rest.remove_prefix(scheme_end + 3);
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    return rest.substr(0, rest.find_first_of("/?"));
}

std::optional<TlsType> cached_tls_type(std::string_view url) {
    if (is_plain_url(url))
        return TlsType::Plain;
    return lookup(tls_type_cache(), url_domain(url));
}

std::optional<bool> cached_accept_invalid_cert(std::string_view url) {
    // The option is tested before the cache, so a remembered true has no effect while the option
    // is off.
    if (config::option_value("allow-insecure-tls-fallback") != "Y")
        return false;
    if (is_plain_url(url))
        return false;
    return lookup(tls_accept_invalid_cache(), url_domain(url));
}

void record_tls_choice(std::string_view url, TlsType type, bool accept_invalid) {
    if (is_plain_url(url))
        return;
    const std::string key(url_domain(url));
    insert(tls_type_cache(), key, type);
    insert(tls_accept_invalid_cache(), key, accept_invalid);
}

void clear_tls_caches() {
    clear(tls_type_cache());
    clear(tls_accept_invalid_cache());
}

}  // namespace qel_common::tls
