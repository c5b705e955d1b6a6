#pragma once
// The plain data of the persistent configuration records, shared by the store, the IPC message
// model and the service core. Behaviour (loading, storing, locking) lives in config.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_common/src/string_map.h"

namespace qel_common::config {

// An option map: keys in lower-case words joined by "-", "Y"/"N" as booleans, "" as absent.
using OptionMap = StringMap;

// Proxy settings. `password` is plain in memory and in stored (encrypted) form in the file.
struct Socks5Server {
    std::string proxy;
    std::string username;
    std::string password;

    friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};

// The device key pair: (secret key of 64 bytes, public key of 32 bytes); both empty when unset.
using KeyPair = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;

// The first configuration record, stored in "<app>.toml". `password` is plain in memory.
struct Config {
    std::string id;
    std::string enc_id;
    std::string password;
    std::string salt;
    KeyPair key_pair;
    bool key_confirmed = false;
    std::map<std::string, bool> keys_confirmed;

    friend bool operator==(const Config&, const Config&) = default;
};

// The second configuration record, stored in "<app>2.toml". `unlock_pin` is plain in memory;
// `trusted_devices` stays in its encrypted form in memory as well.
struct Config2 {
    std::string rendezvous_server;
    int32_t nat_type = 0;
    int32_t serial = 0;
    std::string unlock_pin;
    std::string trusted_devices;
    std::optional<Socks5Server> socks;
    OptionMap options;

    friend bool operator==(const Config2&, const Config2&) = default;
};

}  // namespace qel_common::config
