#pragma once
// The stored form of secret settings: "00" followed by standard base64 (with padding) of a
// libsodium secret box (XSalsa20-Poly1305, all-zero nonce) sealed under the machine key, the first
// 32 bytes of the machine identifier padded with zeros. One value gives one stored form on one
// machine; a value sealed on another machine does not open here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel_common::password_security {

// What a value is sealed under: the machine identifier, and, for opening only, the device's
// public key, which stood in for the identifier while the platform query failed. The stand-in is
// asked for only when the identifier does not open the value. The configuration store gives both
// (config::machine_key), so that sealing needs nothing of the store itself.
struct MachineKey {
    std::vector<uint8_t> id;
    std::function<std::optional<std::vector<uint8_t>>()> stand_in;
};

// Length limits (in characters) that the records pass.
constexpr size_t MAX_PASSWORD_LENGTH = 128;
constexpr size_t MAX_ID_LENGTH = 128;
constexpr size_t MAX_UNLOCK_PIN_LENGTH = 128;
constexpr size_t MAX_PROXY_PASSWORD_LENGTH = 128;
constexpr size_t MAX_TRUSTED_DEVICES_LENGTH = 0x100000;

// Longer than 2 bytes, "00" first, strict standard base64 after it, decoding to more than 15 bytes.
bool is_stored_form(std::string_view text);

// The stored form of the value; a value already in stored form unchanged (logged as "Duplicate
// encryption!"); the empty text for a value of more than `max_len` characters; an empty value
// stays empty.
std::string encrypt_stored_value(std::string_view value, size_t max_len, const MachineKey& key);

struct DecryptedValue {
    std::string value;
    bool decrypted = false;    // the text was in stored form and opened
    bool needs_store = false;  // a plain value: write the record back so it is stored encrypted
};

// The plain value of a stored text. A text that does not open (sealed on another machine) comes
// back unchanged and does not ask to be stored.
DecryptedValue decrypt_stored_value(std::string_view text, const MachineKey& key);

// Base64 of the sealed box of the bytes; none for empty input.
std::optional<std::string> encrypt_and_encode(const std::vector<uint8_t>& bytes,
                                              const MachineKey& key);

enum class Direction { Seal, Open };

// Seals or opens under the machine key. Opening falls back to the key's stand-in.
std::optional<std::vector<uint8_t>> machine_key_crypt(const std::vector<uint8_t>& input,
                                                      Direction direction, const MachineKey& key);

}  // namespace qel_common::password_security
