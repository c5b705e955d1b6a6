#include "qel_common/src/config/config_local.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "qel_common/src/config/config.h"
#include "qel_common/src/config/config_file.h"
#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/toml/toml_reading.h"

namespace qel_common::config {

constexpr std::string_view LOG_TARGET = "qel_common::config";

namespace {

constexpr std::string_view LOCAL_SUFFIX = "_local";

// All or nothing: unless the node is an array of four integers that fit int32_t, the result is
// four zeros, never a partly filled size. [10, 20, 800] is too short, 800.0 is not an integer and
// 3000000000 exceeds 2147483647, so each of these yields {0, 0, 0, 0}.
std::array<int32_t, 4> read_size(const toml::node* node) {
    const toml::array* array = node == nullptr ? nullptr : node->as_array();
    if (array == nullptr || array->size() != 4)
        return {};
    std::array<int32_t, 4> size{};
    for (size_t i = 0; i < 4; ++i) {
        const auto* integer = (*array)[i].as_integer();
        if (integer == nullptr)
            return {};
        const int64_t v = integer->get();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            return {};
        }
        size[i] = static_cast<int32_t>(v);
    }
    return size;
}

std::vector<std::string> read_string_list(const toml::node* node) {
    const toml::array* array = node == nullptr ? nullptr : node->as_array();
    if (array == nullptr)
        return {};
    std::vector<std::string> list;
    for (const toml::node& element : *array) {
        // One element of another type drops the whole list: ["a", 1] reads as empty, not as ["a"].
        if (!element.is_string())
            return {};
        list.emplace_back(*element.value<std::string_view>());
    }
    return list;
}

// Created (and its file loaded) on first use, also under concurrent first use; never destroyed.
SharedRecord<ConfigLocal>& shared_config_local() {
    static SharedRecord<ConfigLocal>* shared = [] {
        auto* fresh = new SharedRecord<ConfigLocal>;
        fresh->record = load_config_local();
        return fresh;
    }();
    return *shared;
}

}  // namespace

Result<ConfigLocal> read_config_local_toml(std::string_view text) {
    Result<toml::table> parsed = parse_toml_text(text);
    // Text that does not parse is the error case here; load_config_file then logs it, uses a
    // default record and has the file moved aside before the next store replaces it.
    if (!parsed)
        return std::move(parsed).error();
    const toml::table& root = *parsed;
    ConfigLocal record;
    record.remote_id = string_or_empty(root.get("remote_id"));
    record.kb_layout_type = string_or_empty(root.get("kb_layout_type"));
    record.size = read_size(root.get("size"));
    record.fav = read_string_list(root.get("fav"));
    record.options = string_map_or_empty(root.get("options"));
    record.ui_flutter = string_map_or_empty(root.get("ui_flutter"));
    return record;
}

TomlTable config_local_toml(const ConfigLocal& record) {
    TomlArray size;
    for (int32_t v : record.size)
        size.emplace_back(v);
    TomlArray fav;
    for (const std::string& entry : record.fav)
        fav.emplace_back(entry);
    TomlTable table;
    table.add("remote_id", record.remote_id)
        .add("kb_layout_type", record.kb_layout_type)
        .add("size", std::move(size))
        .add("fav", std::move(fav))
        .add("options", toml_string_table(record.options))
        .add("ui_flutter", toml_string_table(record.ui_flutter));
    return table;
}

ConfigLocal load_config_local() {
    return load_config_file<ConfigLocal>(LOCAL_SUFFIX, &read_config_local_toml);
}

// Takes no lock, so a caller passing the shared record must hold its mutex, as store_local_option
// does. A failed write is only logged, and the change stays in memory.
void store_config_local(const ConfigLocal& record) {
    write_config_file(LOCAL_SUFFIX, config_local_toml(record));
}

std::string local_option_value(const std::string& key) {
    auto& shared = shared_config_local();
    std::shared_lock lock(shared.mutex);
    // A key the lookup does not find reads as an empty string, so callers cannot tell it from an
    // option whose value is empty.
    return lookup_layered_option(override_local_map(), shared.record.options, default_local_map(),
                                 key)
        .value_or(std::string());
}

void store_local_option(std::string key, std::string value) {
    // Judged on the value as passed in, before "default" is turned into an empty "lang" below.
    const bool worth_storing =
        option_worth_storing(override_local_map(), key, default_local_map(), value);
    auto& shared = shared_config_local();
    std::unique_lock lock(shared.mutex);
    OptionMap& options = shared.record.options;
    // An entry stored earlier is dropped too, so an old value does not linger; the file is written
    // only when there was one to remove.
    if (!worth_storing) {
        if (remove_string_entry(options, key))
            store_config_local(shared.record);
        return;
    }
    // ("lang", "default") leaves an empty "lang" entry in the options, while ("lang", "") takes
    // the entry out. Without this branch the word "default" itself would be stored.
    if (key == "lang" && value == "default") {
        // The GUI's "follow the system" choice is kept as an empty "lang", which shadows a
        // default-layer language.
        insert_string_entry(options, std::move(key), std::string());
        store_config_local(shared.record);
        return;
    }
    if (value.empty()) {
        if (remove_string_entry(options, key))
            store_config_local(shared.record);
        return;
    }
    // An equal value ends here, which spares a rewrite of the file with its temporary sibling,
    // fsync and rename.
    const auto it = options.find(key);
    if (it != options.end() && it->second == value)
        return;
    insert_string_entry(options, std::move(key), std::move(value));
    store_config_local(shared.record);
}

void reload_shared_config_local_for_tests() {
    auto& shared = shared_config_local();
    std::unique_lock lock(shared.mutex);
    // Values held only in memory, for instance after a failed store, are lost here.
    shared.record = load_config_local();
}

}  // namespace qel_common::config
