/*
 * Serves option lookups from a function-local static whose member initializer loads the map, so
 * the first call pays for the load. The result is copied out while the lock is still held.
 */
#include "src/ui_interface/options_cache.h"

#include <mutex>

#include "qel_common/src/config/options.h"

namespace libkorvel::ui_interface {

namespace {

struct OptionsCache {
    std::mutex mutex;
    qel_common::config::OptionMap options = qel_common::config::effective_options();
};

OptionsCache& options_cache() {
    static OptionsCache cache;
    return cache;
}

}  // namespace

std::string cached_option(const std::string& key) {
    OptionsCache& cache = options_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.options.find(key);
    return found == cache.options.end() ? std::string() : found->second;
}

}  // namespace libkorvel::ui_interface
