#include "qel_common/src/config/config.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "osapi/src/network_interfaces/network_interfaces.h"
#include "qel_common/src/config/machine_uid.h"
#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/config/system_user.h"
#include "qel_common/src/log.h"
#include "qel_common/src/password_security/password_security.h"
#include "qel_common/src/toml/toml_reading.h"

namespace qel_common::config {

constexpr std::string_view LOG_TARGET = "qel_common::config";

namespace ps = qel_common::password_security;

namespace {

// An empty `pair` means that none is cached yet. key_pair holds the mutex through loading and
// generating, so concurrent first callers get the same pair.
struct KeyPairCache {
    std::mutex mutex;
    std::optional<KeyPair> pair;
};

KeyPairCache& key_pair_cache() {
    static KeyPairCache* cache = new KeyPairCache;
    return *cache;
}

// The key-pair store threads still running, so that a test can wait for them before its home
// folder goes away (a late store would otherwise land in whatever HOME is by then).
struct RunningStores {
    std::mutex mutex;
    std::condition_variable finished;
    int count = 0;
};

// Allocated once and never freed, so a detached store thread still finds a valid mutex while the
// process exits.
RunningStores& running_stores() {
    static auto* stores = new RunningStores;
    return *stores;
}

std::string bytes_debug(const std::vector<uint8_t>& bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

// The record for the trace line; the password and the secret key are left out.
std::string config_debug(const Config& c) {
    std::string confirmed = "{";
    for (const auto& [key, flag] : c.keys_confirmed) {
        // A size of 1 is just the opening brace, so the comma starts with the second entry.
        if (confirmed.size() > 1)
            confirmed += ", ";
        confirmed += fmt::format("{:?}: {}", key, flag);
    }
    confirmed += "}";
    return fmt::format(
        "Config {{ id: {:?}, enc_id: {:?}, password: <hidden>, salt: {:?}, key_pair: (<hidden>, "
        "{}), key_confirmed: {}, keys_confirmed: {} }}",
        c.id, c.enc_id, c.salt, bytes_debug(c.key_pair.second), c.key_confirmed, confirmed);
}

}  // namespace

Result<Config> read_config_toml_text(std::string_view toml_text) {
    auto parsed = parse_toml_text(toml_text);
    if (!parsed)
        return parsed.error();
    const toml::table& table = *parsed;
    Config config;
    config.id = string_or_empty(table.get("id"));
    config.enc_id = string_or_empty(table.get("enc_id"));
    config.password = string_or_empty(table.get("password"));
    config.salt = string_or_empty(table.get("salt"));
    // The secret key comes first and the public key second. Unless both are readable the pair
    // stays empty, which key_pair later takes as the signal to generate a new one.
    if (const auto* pair = table.get_as<toml::array>("key_pair"); pair && pair->size() == 2) {
        auto secret = byte_array(pair->get(0));
        auto public_key = byte_array(pair->get(1));
        if (secret && public_key)
            config.key_pair = {std::move(*secret), std::move(*public_key)};
    }
    config.key_confirmed = bool_or_false(table.get("key_confirmed"));
    config.keys_confirmed = bool_map_or_empty(table.get("keys_confirmed"));
    return config;
}

ConfigFileResult<Config> read_config_toml(const std::filesystem::path& path) {
    return read_config_file<Config>(path, read_config_toml_text);
}

Config load_config() {
    Config config = load_config_file<Config>("", read_config_toml_text);
    QLOG_TRACE("{}", config_debug(config));
    return config;
}

// `id` is left out of the table, so a caller must have moved it into `enc_id` beforehand.
TomlTable config_toml(const Config& stored) {
    TomlTable confirmed;
    for (const auto& [key, flag] : stored.keys_confirmed)
        confirmed.add(key, flag);
    TomlTable root;
    root.add("enc_id", stored.enc_id)
        .add("password", stored.password)
        .add("salt", stored.salt)
        .add("key_pair", TomlArray{toml_byte_array(stored.key_pair.first),
                                   toml_byte_array(stored.key_pair.second)})
        .add("key_confirmed", stored.key_confirmed)
        .add("keys_confirmed", std::move(confirmed));
    return root;
}

void store_config(const Config& config) {
    Config stored = config;
    stored.password =
        ps::encrypt_stored_value(stored.password, ps::MAX_PASSWORD_LENGTH, machine_key());
    stored.enc_id = ps::encrypt_stored_value(stored.id, ps::MAX_ID_LENGTH, machine_key());
    stored.id.clear();
    write_config_file("", config_toml(stored));
    sodium_memzero(stored.key_pair.first.data(), stored.key_pair.first.size());
}

Config init_shared_config() {
    Config config = load_config();
    const ps::DecryptedValue password = ps::decrypt_stored_value(config.password, machine_key());
    config.password = password.value;
    const bool password_needs_store = password.needs_store;

    const ps::DecryptedValue id = ps::decrypt_stored_value(config.enc_id, machine_key());
    if (id.decrypted) {
        config.id = id.value;
        if (password_needs_store)
            store_config(config);
        return config;
    }
    if (!config.id.empty() && config.enc_id.empty() &&
        !ps::decrypt_stored_value(config.id, machine_key()).decrypted) {
        // A plain ID from an older file: storing moves it into enc_id.
        store_config(config);
        return config;
    }
    QLOG_WARN("ID is invalid, generating new one");
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto new_id = generate_device_id()) {
            config.id = std::move(*new_id);
            store_config(config);
            return config;
        }
        QLOG_ERROR("Failed to generate new id");
    }
    if (password_needs_store)
        store_config(config);
    return config;
}

SharedRecord<Config>& shared_config() {
    static SharedRecord<Config>* shared = new SharedRecord<Config>{{}, init_shared_config()};
    return *shared;
}

std::string device_id_from_hardware_address(const std::array<uint8_t, 6>& b) {
    // Bytes 2 to 5 of FF 00 01 02 give 31 * 2^24 + 0 + 256 + 2, so the ID is "QZ520093954". The
    // mask keeps the number below 2^29; addresses that differ only in the first two bytes or the
    // masked bits share an ID.
    const uint32_t n = (static_cast<uint32_t>(b[2] & 0x1F) << 24) |
                       (static_cast<uint32_t>(b[3]) << 16) | (static_cast<uint32_t>(b[4]) << 8) |
                       b[5];
    QLOG_INFO("Generated id QZ{}", n);
    return "QZ" + std::to_string(n);
}

std::optional<std::string> device_id_from_mac() {
    for (const auto& address : osapi::network_interfaces::hardware_addresses()) {
        // An all-zero address would give "QZ0" on every machine, so it is passed over. The first
        // other address wins, which makes the ID depend on the order of the list.
        const bool all_zero =
            std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
        if (!all_zero)
            return device_id_from_hardware_address(address);
    }
    return std::nullopt;
}

std::optional<std::string> generate_device_id() {
    // With the setting on, a host called "my pc" becomes "my-pc". If the host name cannot be read,
    // control falls through to the hardware address.
    if (layer_value(fixed_settings_map(), "allow-hostname-as-id") == "Y") {
        auto name = host_name();
        if (name.ok()) {
            std::string id = *name;
            std::replace(id.begin(), id.end(), ' ', '-');
            return id;
        }
        QLOG_WARN("Failed to get hostname, \"{}\", fallback to auto id", name.error().message());
    }
    return device_id_from_mac();
}

// Looks in the cache, then in the file, and generates a pair only when both have none. It reads
// the file directly instead of the shared record, which may be mid-initialisation on this thread.
KeyPair key_pair() {
    auto& cache = key_pair_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.pair)
        return *cache.pair;
    const Config config = load_config();
    KeyPair pair;
    if (!config.key_pair.first.empty()) {
        pair = config.key_pair;
    } else {
        QLOG_INFO("Generated new keypair for id: {}", config.id);
        std::vector<uint8_t> public_key(crypto_sign_PUBLICKEYBYTES);
        std::vector<uint8_t> secret_key(crypto_sign_SECRETKEYBYTES);
        // The empty pair is returned without being cached, so the next call tries again.
        if (sodium_init() < 0)
            return {};
        crypto_sign_keypair(public_key.data(), secret_key.data());
        pair = {secret_key, public_key};
        // The shared record may still be initialising on this very thread (decrypting needs the
        // machine identifier, whose stand-in is this key), so the store waits on a thread of its
        // own.
        {
            // Counted before the thread starts; otherwise a waiter could see zero while a store is
            // about to begin.
            std::lock_guard running(running_stores().mutex);
            ++running_stores().count;
        }
        std::thread([copy = pair]() mutable {
            store_generated_key_pair(std::move(copy));
            auto& stores = running_stores();
            std::lock_guard running(stores.mutex);
            --stores.count;
            stores.finished.notify_all();
        }).detach();
        // The cache, the return value and the store thread have their own copies, so clearing this
        // buffer does not affect them.
        sodium_memzero(secret_key.data(), secret_key.size());
    }
    cache.pair = pair;
    return pair;
}

void store_generated_key_pair(KeyPair pair) {
    // Reports a change unconditionally, so the record is written each time.
    modify_config([&](Config& config) {
        config.key_pair = pair;
        return true;
    });
    sodium_memzero(pair.first.data(), pair.first.size());
}

// Unlike key_pair this never generates: without a stored pair it returns nothing, and since that
// result is not cached, a later call reads the file again.
std::optional<KeyPair> key_pair_for_decryption() {
    auto& cache = key_pair_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.pair) {
        Config loaded = load_config();
        if (!loaded.key_pair.first.empty())
            cache.pair = loaded.key_pair;
        // The cache holds a copy, so the loaded key can be cleared here.
        sodium_memzero(loaded.key_pair.first.data(), loaded.key_pair.first.size());
    }
    return cache.pair;
}

void clear_key_pair_cache() {
    auto& cache = key_pair_cache();
    std::lock_guard lock(cache.mutex);
    cache.pair.reset();
}

// True only when a cached pair differing from `current` was dropped; an empty cache or an equal
// pair gives false and stays as it is.
bool invalidate_key_pair_cache(const KeyPair& current) {
    auto& cache = key_pair_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.pair || *cache.pair == current)
        return false;
    cache.pair.reset();
    return true;
}

bool wait_for_key_pair_stores_for_tests(std::chrono::milliseconds limit) {
    auto& stores = running_stores();
    std::unique_lock lock(stores.mutex);
    // The wait releases the mutex, which the store threads need to lower the count. With none
    // running it returns true at once.
    return stores.finished.wait_for(lock, limit, [&] { return stores.count == 0; });
}

}  // namespace qel_common::config
