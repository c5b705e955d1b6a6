/*
 * Provides Ed25519 key pairs through libsodium, signs a document with one and writes the resulting
 * text where a client would look for it. A test usually passes the output of the signing function
 * to the writing function. Failures to read, decode or write are thrown as exceptions, so a broken
 * set-up stops the test early.
 */
#include "testsupport/custom_config_signer.h"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qel_common/src/base64.h"

namespace korvel::testing {

namespace {

std::string to_base64(const std::vector<uint8_t>& bytes) {
    return qel_common::encode_base64_standard(bytes);
}

std::vector<uint8_t> from_base64(const std::string& text) {
    auto bytes = qel_common::decode_base64_standard(text);
    if (!bytes)
        throw std::runtime_error("test signing key is not base64");
    return std::move(*bytes);
}

std::string read_trimmed(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Trims line ends and spaces from the end only, so that a final newline in a key file doesn't
    // reach the base64 decoder.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

void ensure_sodium() {
    // sodium_init returns 1 when the library is already initialised, so repeated calls are fine
    // and only a negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

std::string SigningKey::public_key_base64() const {
    return to_base64(public_key);
}

const SigningKey& test_signing_key() {
    // Read from disk on the first call and shared afterwards. If loading throws, the static stays
    // uninitialised and the next call tries again.
    static const SigningKey key = [] {
        ensure_sodium();
        std::filesystem::path dir = std::filesystem::path(KORVEL_SOURCE_DIR) / "tests" / "keys";
        SigningKey k;
        k.secret_key = from_base64(read_trimmed(dir / "custom_config_test.secret"));
        k.public_key = from_base64(read_trimmed(dir / "custom_config_test.pub"));
        // libsodium takes keys as bare pointers and reads a fixed number of bytes, so a shorter
        // key would be read past its end when signing.
        if (k.secret_key.size() != crypto_sign_SECRETKEYBYTES ||
            k.public_key.size() != crypto_sign_PUBLICKEYBYTES) {
            throw std::runtime_error("test signing key has the wrong size");
        }
        return k;
    }();
    return key;
}

SigningKey random_signing_key() {
    ensure_sodium();
    SigningKey k;
    k.secret_key.resize(crypto_sign_SECRETKEYBYTES);
    k.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
    return k;
}

std::string sign_custom_config(std::string_view document, const SigningKey& key) {
    ensure_sodium();
    // The combined form puts the 64-byte signature before the document, so 100 bytes of text
    // become 164 before base64.
    std::vector<uint8_t> signed_message(document.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(signed_message.data(), &len, reinterpret_cast<const uint8_t*>(document.data()),
                document.size(), key.secret_key.data());
    signed_message.resize(len);
    return to_base64(signed_message);
}

std::filesystem::path write_custom_config(const std::filesystem::path& executable_folder,
                                          std::string_view content) {
    std::filesystem::path resources = executable_folder / ".." / "Resources";
    std::filesystem::create_directories(resources);
    std::filesystem::path file = resources / "custom.txt";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream also stays failed if the file could not be opened, so this one check covers both
    // opening and writing.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

}  // namespace korvel::testing
