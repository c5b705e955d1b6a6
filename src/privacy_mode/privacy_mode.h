#pragma once
// Privacy mode: displays blacked out and local input blocked on behalf of the one connection
// that owns it, through a backend chosen by name from a registry.
//
// Locks are taken in one order only: the current backend's, then the registry's, then the
// display state's inside the platform unit, which never calls back here.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qel_common/src/result.h"
#include "src/privacy_mode/privacy_mode_state.h"

namespace libkorvel::privacy_mode {

using ipc::PrivacyModeState;

// A connection of the IPC server; 0 is nobody.
using ConnId = std::int32_t;

inline constexpr std::string_view PRIVACY_MODE_IMPL_MACOS = "privacy_mode_impl_macos";

// Error texts of the ownership rules.
inline constexpr std::string_view ERR_OCCUPIED = "Privacy occupied by another one.";
inline constexpr std::string_view ERR_TURN_ON = "Failed to turn on privacy mode";
inline constexpr std::string_view ERR_TURN_OFF = "Failed to turn off privacy mode";
inline constexpr std::string_view ERR_NOT_OWNER =
    "Failed to turn off privacy mode that belongs to someone else.";

// One implementation of privacy mode. Destroying a backend switches privacy mode off.
class PrivacyModeBackend {
  public:
    virtual ~PrivacyModeBackend() = default;

    // Whether switching completes later rather than inside the call.
    virtual bool is_async() const = 0;
    // A platform handle of the blackout, for backends that keep one; 0 for none.
    virtual std::uint64_t native_handle() const = 0;

    virtual bool force_off() = 0;
    virtual qel_common::Result<bool> enable_for(ConnId conn_id) = 0;
    virtual qel_common::Result<void> disable_for(ConnId conn_id, PrivacyModeState state) = 0;
    virtual ConnId owner_conn_id() const = 0;
    virtual std::string backend_key() const = 0;
    virtual qel_common::Result<bool> check_enable_allowed(ConnId conn_id) const = 0;
    virtual qel_common::Result<void> check_disable_allowed(ConnId conn_id) const = 0;
};

using BackendConstructor = std::function<std::unique_ptr<PrivacyModeBackend>(const std::string&)>;

// The implementations by key; holds the macOS backend from the start.
struct PrivacyBackendRegistry {
    std::mutex mutex;
    std::map<std::string, BackendConstructor> constructors;
};
PrivacyBackendRegistry& privacy_backend_registry();

const std::string& default_privacy_backend_key();

// The backend in use, chosen on first use from the option "privacy-mode-impl-key" as the service
// first saw it; none only when that choice names no registered backend.
struct CurrentPrivacyBackend {
    std::mutex mutex;
    std::unique_ptr<PrivacyModeBackend> backend;
};
CurrentPrivacyBackend& current_privacy_backend();

// The key the first use builds its backend from, given the cached option: the macOS key for any
// value.
std::string initial_privacy_backend_key(const std::string& cached_value);

// Replaces the current backend by the one registered under the key (the old one is switched
// off); the current key, or a key that names no backend, changes nothing.
void switch_privacy_backend(const std::string& key);

// Switches privacy mode off for the connection through the current backend: nothing when there
// is no backend, else the backend's answer.
std::optional<qel_common::Result<void>> switch_off_privacy_mode(ConnId conn_id,
                                                                PrivacyModeState state);

}  // namespace libkorvel::privacy_mode
