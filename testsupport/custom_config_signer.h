#pragma once
// Signs custom client configurations the way a vendor would, so tests can hand the service a
// "custom.txt" that its test build trusts. The test key's secret is tests/keys/; the shipped build
// does not trust it (cmake/build_settings.cmake refuses to).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

struct SigningKey {
    std::vector<uint8_t> secret_key;  // 64 bytes, libsodium's form (seed then public key)
    std::vector<uint8_t> public_key;  // 32 bytes
    std::string public_key_base64() const;
};

// The key pair whose public half the test build trusts.
const SigningKey& test_signing_key();
// A fresh key pair that nothing trusts.
SigningKey random_signing_key();

// The base64 text of the combined signed message (signature, then `document`), as custom.txt
// holds it.
std::string sign_custom_config(std::string_view document,
                               const SigningKey& key = test_signing_key());

// Writes custom.txt where the service looks for it: <executable folder>/../Resources/custom.txt.
// Returns the path written.
std::filesystem::path write_custom_config(const std::filesystem::path& executable_folder,
                                          std::string_view content);

}  // namespace korvel::testing
