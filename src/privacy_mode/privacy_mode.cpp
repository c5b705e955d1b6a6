/*
 * Keeps one process-wide privacy backend and the registry of constructors it is built from. The
 * first use of the current backend maps the cached option to a key and has the registry build it;
 * later calls either replace that backend or pass a switch-off request to it. Both objects are
 * function-local statics with their own mutex, and code needing both locks takes the current
 * backend's first.
 */
#include "src/privacy_mode/privacy_mode.h"

#include "src/privacy_mode/mac_privacy_mode_backend.h"
#include "src/ui_interface/options_cache.h"

namespace libkorvel::privacy_mode {

PrivacyBackendRegistry& privacy_backend_registry() {
    // Initialised in place because a mutex can be neither copied nor moved; the empty braces are
    // the mutex, the rest the map.
    static PrivacyBackendRegistry registry{
        {}, {{std::string(PRIVACY_MODE_IMPL_MACOS), new_mac_privacy_backend}}};
    return registry;
}

const std::string& default_privacy_backend_key() {
    static const std::string key(PRIVACY_MODE_IMPL_MACOS);
    return key;
}

// Both branches give the same text today: a cached value of "other" yields
// "privacy_mode_impl_macos" just as the macOS key itself does.
std::string initial_privacy_backend_key(const std::string& cached_value) {
    return cached_value == PRIVACY_MODE_IMPL_MACOS ? cached_value : default_privacy_backend_key();
}

namespace {

// The constructor runs with the registry locked, so it must not use the registry itself: the mutex
// is not recursive.
std::unique_ptr<PrivacyModeBackend> build_registered(const std::string& key) {
    PrivacyBackendRegistry& registry = privacy_backend_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.constructors.find(key);
    return found == registry.constructors.end() ? nullptr : found->second(key);
}

}  // namespace

CurrentPrivacyBackend& current_privacy_backend() {
    static CurrentPrivacyBackend current{
        {},
        build_registered(
            initial_privacy_backend_key(ui_interface::cached_option("privacy-mode-impl-key")))};
    return current;
}

void switch_privacy_backend(const std::string& key) {
    CurrentPrivacyBackend& current = current_privacy_backend();
    std::lock_guard lock(current.mutex);
    if (current.backend && current.backend->backend_key() == key)
        return;
    PrivacyBackendRegistry& registry = privacy_backend_registry();
    std::lock_guard registry_lock(registry.mutex);
    auto found = registry.constructors.find(key);
    if (found == registry.constructors.end())
        return;
    // Built while the old backend still exists, so a constructor that throws leaves the old one in
    // place.
    std::unique_ptr<PrivacyModeBackend> replacement = found->second(key);
    // The old backend goes first, switching privacy mode off, before the new one takes its place.
    current.backend.reset();
    // Assignment alone would store the new pointer before deleting the old object, hence the
    // separate reset above.
    current.backend = std::move(replacement);
}

std::optional<qel_common::Result<void>> switch_off_privacy_mode(ConnId conn_id,
                                                                PrivacyModeState state) {
    CurrentPrivacyBackend& current = current_privacy_backend();
    std::lock_guard lock(current.mutex);
    if (!current.backend)
        return std::nullopt;
    // The lock stays held during the call, so the backend cannot be replaced halfway through;
    // whether this connection may switch off is for the backend to decide.
    return current.backend->disable_for(conn_id, state);
}

}  // namespace libkorvel::privacy_mode
