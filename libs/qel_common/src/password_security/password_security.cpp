#include "qel_common/src/password_security/password_security.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "qel_common/src/base64.h"
#include "qel_common/src/log.h"
#include "qel_common/src/utf8.h"

namespace qel_common::password_security {

constexpr std::string_view LOG_TARGET = "qel_common::password_security";

namespace {

constexpr std::string_view VERSION_PREFIX = "00";

bool sodium_ready() {
    // sodium_init returns 1 when the library is already initialised and -1 on failure, so only a
    // negative result counts as not ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Wipes itself when it goes out of scope.
struct Key {
    std::array<uint8_t, crypto_secretbox_KEYBYTES> bytes{};
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

void fill_key(Key& key, const std::vector<uint8_t>& material) {
    // A 36-character UUID text gives its first 32 characters; shorter material leaves the zeros of
    // the initialiser behind it.
    const size_t n = std::min(material.size(), key.bytes.size());
    std::copy_n(material.begin(), n, key.bytes.begin());
}

std::optional<std::vector<uint8_t>> open_box(const std::vector<uint8_t>& input, const Key& key) {
    // Keeps the subtraction below from wrapping around for input shorter than the 16-byte tag.
    if (input.size() < crypto_secretbox_MACBYTES)
        return std::nullopt;
    const std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    std::vector<uint8_t> plain(input.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), input.data(), input.size(), nonce.data(),
                                   key.bytes.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace

bool is_stored_form(std::string_view text) {
    if (text.size() <= 2 || !text.starts_with(VERSION_PREFIX))
        return false;
    const auto decoded = decode_base64_standard(text.substr(2));
    // Sealing adds a 16-byte tag, so a shorter result cannot be a box: "00abcd" decodes to 3 bytes
    // and counts as plain text.
    return decoded && decoded->size() > 15;
}

std::optional<std::vector<uint8_t>> machine_key_crypt(const std::vector<uint8_t>& input,
                                                      Direction direction,
                                                      const MachineKey& machine_key) {
    if (!sodium_ready())
        return std::nullopt;
    const std::vector<uint8_t>& id = machine_key.id;
    const std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    if (direction == Direction::Seal) {
        Key key;
        fill_key(key, id);
        std::vector<uint8_t> sealed(input.size() + crypto_secretbox_MACBYTES);
        crypto_secretbox_easy(sealed.data(), input.data(), input.size(), nonce.data(),
                              key.bytes.data());
        return sealed;
    }
    {
        Key key;
        fill_key(key, id);
        if (auto plain = open_box(input, key))
            return plain;
    }
    const std::optional<std::vector<uint8_t>> stand_in =
        machine_key.stand_in ? machine_key.stand_in() : std::nullopt;
    if (!stand_in)
        return std::nullopt;
    if (*stand_in == id)
        return std::nullopt;  // the same key again
    Key second;
    fill_key(second, *stand_in);
    return open_box(input, second);
}

std::optional<std::string> encrypt_and_encode(const std::vector<uint8_t>& bytes,
                                              const MachineKey& key) {
    if (bytes.empty())
        return std::nullopt;
    const auto sealed = machine_key_crypt(bytes, Direction::Seal, key);
    if (!sealed)
        return std::nullopt;
    return encode_base64_standard(*sealed);
}

std::string encrypt_stored_value(std::string_view value, size_t max_len, const MachineKey& key) {
    if (is_stored_form(value)) {
        QLOG_ERROR("Duplicate encryption!");
        return std::string(value);
    }
    if (utf8_char_count(value) > max_len)
        return {};
    const auto encoded = encrypt_and_encode(std::vector<uint8_t>(value.begin(), value.end()), key);
    if (!encoded)
        return std::string(value);
    return std::string(VERSION_PREFIX) + *encoded;
}

DecryptedValue decrypt_stored_value(std::string_view text, const MachineKey& key) {
    if (text.empty())
        return {};
    if (text.size() > 2 && text.starts_with(VERSION_PREFIX)) {
        if (const auto decoded = decode_base64_standard(text.substr(2))) {
            if (auto plain = machine_key_crypt(*decoded, Direction::Open, key)) {
                const std::string_view bytes(reinterpret_cast<const char*>(plain->data()),
                                             plain->size());
                DecryptedValue result{utf8_lossy(bytes), true, false};
                sodium_memzero(plain->data(), plain->size());
                return result;
            }
        }
    }
    return {std::string(text), false, !is_stored_form(text)};
}

}  // namespace qel_common::password_security
