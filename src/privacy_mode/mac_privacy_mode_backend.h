#pragma once
// The macOS backend: privacy mode through the platform unit's display blackout and event tap,
// owned by one connection at a time.

#include <memory>
#include <string>

#include "src/privacy_mode/privacy_mode.h"

namespace libkorvel::privacy_mode {

class MacPrivacyModeBackend final : public PrivacyModeBackend {
  public:
    explicit MacPrivacyModeBackend(std::string impl_key) : impl_key_(std::move(impl_key)) {}
    // Switches privacy mode off, whoever owns it.
    ~MacPrivacyModeBackend() override;
    MacPrivacyModeBackend(const MacPrivacyModeBackend&) = delete;
    MacPrivacyModeBackend& operator=(const MacPrivacyModeBackend&) = delete;

    bool is_async() const override { return false; }
    std::uint64_t native_handle() const override { return 0; }

    bool force_off() override;
    qel_common::Result<bool> enable_for(ConnId conn_id) override;
    qel_common::Result<void> disable_for(ConnId conn_id, PrivacyModeState state) override;
    ConnId owner_conn_id() const override { return owner_conn_id_; }
    std::string backend_key() const override { return impl_key_; }
    qel_common::Result<bool> check_enable_allowed(ConnId conn_id) const override;
    qel_common::Result<void> check_disable_allowed(ConnId conn_id) const override;

  private:
    std::string impl_key_;
    ConnId owner_conn_id_ = 0;
};

// Builds a backend that owns nothing yet; touches no display.
std::unique_ptr<PrivacyModeBackend> new_mac_privacy_backend(const std::string& impl_key);

}  // namespace libkorvel::privacy_mode
