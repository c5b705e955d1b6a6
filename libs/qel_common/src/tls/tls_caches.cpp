#include "qel_common/src/tls/tls_caches.h"

#include <mutex>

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

}  // namespace

void clear_tls_caches() {
    clear(tls_type_cache());
    clear(tls_accept_invalid_cache());
}

}  // namespace qel_common::tls
