#include "qel_common/src/config/config2.h"

#include "qel_common/src/config/machine_uid.h"
#include "qel_common/src/log.h"
#include "qel_common/src/password_security/password_security.h"
#include "qel_common/src/toml/toml_reading.h"

namespace qel_common::config {

constexpr std::string_view LOG_TARGET = "qel_common::config";

namespace ps = qel_common::password_security;

namespace {

// A missing node is a success without a proxy, while a node that is neither table nor array is an
// error. That error fails the whole record, unlike a wrongly typed value inside the table.
Result<std::optional<Socks5Server>> read_socks(const toml::node* node) {
    if (node == nullptr)
        return std::optional<Socks5Server>();
    Socks5Server socks;
    if (const auto* table = node->as_table()) {
        socks.proxy = string_or_empty(table->get("proxy"));
        socks.username = string_or_empty(table->get("username"));
        socks.password = string_or_empty(table->get("password"));
        return std::optional<Socks5Server>(std::move(socks));
    }
    // The array form goes by position: proxy, username, password. A shorter one leaves the rest
    // empty, so ["host:1080"] sets just the proxy; a fourth element is an error.
    if (const auto* array = node->as_array()) {
        if (array->size() > 3) {
            return io_error_with_message(ErrorKind::InvalidData,
                                         "invalid length for socks, expected at most 3 elements");
        }
        socks.proxy = string_or_empty(array->get(0));
        socks.username = string_or_empty(array->get(1));
        socks.password = string_or_empty(array->get(2));
        return std::optional<Socks5Server>(std::move(socks));
    }
    return io_error_with_message(ErrorKind::InvalidData,
                                 "invalid type for socks, expected a table");
}

}  // namespace

Result<Config2> read_config2_toml(std::string_view toml_text) {
    auto parsed = parse_toml_text(toml_text);
    if (!parsed)
        return parsed.error();
    const toml::table& table = *parsed;
    // Read before the record is filled, because after a successful parse this is the one field
    // that can still fail the read.
    auto socks = read_socks(table.get("socks"));
    if (!socks)
        return socks.error();
    Config2 config;
    config.rendezvous_server = string_or_empty(table.get("rendezvous_server"));
    config.nat_type = i32_or_zero(table.get("nat_type"));
    config.serial = i32_or_zero(table.get("serial"));
    config.unlock_pin = string_or_empty(table.get("unlock_pin"));
    config.trusted_devices = string_or_empty(table.get("trusted_devices"));
    config.socks = std::move(*socks);
    config.options = string_map_or_empty(table.get("options"));
    return config;
}

namespace {

// The record's file form, with the PIN and the proxy password given in their stored form.
TomlTable config2_toml(const Config2& record, const std::string& unlock_pin,
                       const std::string* socks_password) {
    TomlTable root;
    root.add("rendezvous_server", record.rendezvous_server)
        .add("nat_type", record.nat_type)
        .add("serial", record.serial)
        .add("unlock_pin", unlock_pin)
        .add("trusted_devices", record.trusted_devices);
    if (record.socks) {
        TomlTable socks;
        socks.add("proxy", record.socks->proxy)
            .add("username", record.socks->username)
            .add("password", socks_password ? *socks_password : record.socks->password);
        root.add("socks", std::move(socks));
    }
    root.add("options", toml_string_table(record.options));
    return root;
}

// The stored form of a secret. An empty value stays empty whatever the key, so the key (a copy
// of the machine identifier) is formed only for a value to seal: the PIN is empty on most
// machines and the record is stored on every options set.
std::string stored_secret(std::string_view value, size_t max_len) {
    if (value.empty())
        return {};
    return ps::encrypt_stored_value(value, max_len, machine_key());
}

}  // namespace

// Both secrets are written unchanged, so `stored` must already hold them in stored form.
TomlTable config2_toml(const Config2& stored) {
    return config2_toml(stored, stored.unlock_pin, nullptr);
}

void store_config2(const Config2& config) {
    // Only the two secrets change for the file: the record (its options map above all) is not
    // copied for them.
    std::string socks_password;
    if (config.socks)
        socks_password = stored_secret(config.socks->password, ps::MAX_PROXY_PASSWORD_LENGTH);
    const std::string unlock_pin = stored_secret(config.unlock_pin, ps::MAX_UNLOCK_PIN_LENGTH);
    write_config_file("2",
                      config2_toml(config, unlock_pin, config.socks ? &socks_password : nullptr));
}

Config2 load_config2() {
    Config2 config = load_config_file<Config2>("2", read_config2_toml);
    bool needs_store = false;
    if (config.socks) {
        ps::DecryptedValue password =
            ps::decrypt_stored_value(config.socks->password, machine_key());
        config.socks->password = std::move(password.value);
        needs_store = password.needs_store;
    }
    ps::DecryptedValue pin = ps::decrypt_stored_value(config.unlock_pin, machine_key());
    config.unlock_pin = std::move(pin.value);
    needs_store = needs_store || pin.needs_store;
    if (needs_store)
        store_config2(config);
    return config;
}

SharedRecord<Config2>& shared_config2() {
    // The record is loaded on the first call only; later calls return the same object without
    // reading the file again. It is never freed, so it remains usable during process exit.
    static SharedRecord<Config2>* shared = new SharedRecord<Config2>{{}, load_config2()};
    return *shared;
}

}  // namespace qel_common::config
