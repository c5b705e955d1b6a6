#include "qel_common/src/config/trusted_devices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/machine_uid.h"
#include "qel_common/src/json/record_shape.h"
#include "qel_common/src/json/shape.h"
#include "qel_common/src/log.h"
#include "qel_common/src/password_security/password_security.h"
#include "qel_common/src/utf8.h"

namespace qel_common::json {

// These names are part of the stored format, so renaming one stops it matching lists already
// saved. `hwid` names its own reader because it is accepted as text as well as bytes.
template <>
struct RecordFields<config::TrustedDevice> {
    static constexpr auto fields = std::make_tuple(
        field<TextOrBytes>("hwid", &config::TrustedDevice::hwid),
        field("time", &config::TrustedDevice::time), field("id", &config::TrustedDevice::id),
        field("name", &config::TrustedDevice::name),
        field("platform", &config::TrustedDevice::platform));
};

}  // namespace qel_common::json

namespace qel_common::config {

constexpr std::string_view LOG_TARGET = "qel_common::config";

namespace {

struct TrustedDevicesCache {
    std::shared_mutex mutex;
    TrustedDeviceList devices;
    // The JSON form of `devices`, made when they are set: clients ask for the list far more
    // often than it changes. Shared, so that a reader holds it without a copy and knows a new
    // list by its address.
    std::shared_ptr<const std::string> json;
    // Tells a cached empty list from one not read yet; `devices` and `json` count only while this
    // is true.
    bool loaded = false;
};

TrustedDevicesCache& trusted_devices_cache() {
    static auto* cache = new TrustedDevicesCache;
    return *cache;
}

int64_t system_now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::atomic<int64_t (*)()> clock_override{nullptr};

int64_t now_ms() {
    // Loaded once, so the pointer tested is the pointer called even if another thread resets it.
    int64_t (*clock)() = clock_override.load();
    return clock != nullptr ? clock() : system_now_ms();
}

// Removes expired entries; true when any was removed. An entry exactly 90 days old stays.
bool drop_expired(TrustedDeviceList& devices) {
    const int64_t now = now_ms();
    const size_t before = devices.size();
    std::erase_if(devices, [now](const TrustedDevice& device) {
        // Saturate instead of overflowing for a time near the top of the range.
        const int64_t expiry = device.time > INT64_MAX - TRUSTED_DEVICE_MAX_AGE_MS
                                   ? INT64_MAX
                                   : device.time + TRUSTED_DEVICE_MAX_AGE_MS;
        // The limit is 7,776,000,000 ms, so an entry with time 0 stays at exactly that moment and
        // goes one millisecond later. A saturated expiry is never below now, so such an entry
        // never ages out.
        return expiry < now;
    });
    return devices.size() != before;
}

// An element of the list: an object with the five members in any order, or an array of the
// five values in declaration order.
struct TrustedDeviceShape {
    using value_type = TrustedDevice;

    template <typename Source>
    static bool read(Source& src, TrustedDevice& out) {
        if (src.peek() != json::ValueKind::Array)
            return json::Record<TrustedDevice>::read(src, out);
        typename Source::ArrayCursor cursor;
        // Each value must be preceded by a further element and the last followed by the end, so an
        // array of four or six values fails.
        return src.begin_array(cursor) && src.next_element(cursor) == 1 &&
               json::TextOrBytes::read(src, out.hwid) && src.next_element(cursor) == 1 &&
               json::I64::read(src, out.time) && src.next_element(cursor) == 1 &&
               json::Text::read(src, out.id) && src.next_element(cursor) == 1 &&
               json::Text::read(src, out.name) && src.next_element(cursor) == 1 &&
               json::Text::read(src, out.platform) && src.next_element(cursor) == 0;
    }

    static void write(json::JsonWriter& w, const TrustedDevice& device) {
        json::Record<TrustedDevice>::write(w, device);
    }
};

using TrustedDeviceListShape = json::List<TrustedDeviceShape>;

}  // namespace

Result<std::string> trusted_devices_to_json(const TrustedDeviceList& devices) {
    // `hwid` is left out because it is raw bytes, written as numbers; the other three become JSON
    // strings.
    for (const TrustedDevice& device : devices) {
        for (const std::string* text : {&device.id, &device.name, &device.platform}) {
            if (!is_valid_utf8(*text)) {
                return Error(ErrorKind::InvalidData, "trusted device text is not valid UTF-8");
            }
        }
    }
    std::string out;
    json::JsonWriter writer(out);
    TrustedDeviceListShape::write(writer, devices);
    return out;
}

Result<TrustedDeviceList> trusted_devices_from_json(std::string_view text) {
    TrustedDeviceList devices;
    json::JsonReader reader(text);
    // Text left over after the list rejects it too, so `[]x` is not read as an empty list.
    if (!is_valid_utf8(text) || !TrustedDeviceListShape::read(reader, devices) ||
        !reader.at_end()) {
        return Error(ErrorKind::InvalidData, "not a trusted-device list");
    }
    return devices;
}

void store_trusted_devices(TrustedDeviceList devices) {
    drop_expired(devices);
    std::string json = trusted_devices_to_json(devices).value_or(std::string());
    if (json.size() > TRUSTED_DEVICES_MAX_JSON_BYTES) {
        QLOG_ERROR("Trusted devices too large: {}", json.size());
        return;
    }
    std::string stored = password_security::encrypt_stored_value(
        json, TRUSTED_DEVICES_MAX_JSON_BYTES, machine_key());

    auto& shared = shared_config2();
    std::unique_lock record_lock(shared.mutex);
    shared.record.trusted_devices = std::move(stored);
    ++shared.changes;
    store_config2(shared.record);

    TrustedDevicesCache& cache = trusted_devices_cache();
    std::unique_lock cache_lock(cache.mutex);
    cache.devices = std::move(devices);
    cache.json = std::make_shared<const std::string>(std::move(json));
    cache.loaded = true;
}

TrustedDeviceList trusted_devices() {
    TrustedDevicesCache& cache = trusted_devices_cache();
    {
        std::shared_lock lock(cache.mutex);
        if (cache.loaded)
            return cache.devices;
    }
    const std::string stored = with_config2([](const Config2& c) { return c.trusted_devices; });
    const auto decrypted = password_security::decrypt_stored_value(stored, machine_key());
    if (!decrypted.decrypted)
        return {};
    TrustedDeviceList devices =
        trusted_devices_from_json(decrypted.value).value_or(TrustedDeviceList{});
    if (drop_expired(devices))
        store_trusted_devices(devices);
    std::string json = trusted_devices_to_json(devices).value_or(std::string());
    std::unique_lock lock(cache.mutex);
    cache.devices = devices;
    cache.json = std::make_shared<const std::string>(std::move(json));
    cache.loaded = true;
    return devices;
}

std::shared_ptr<const std::string> shared_trusted_devices_json() {
    TrustedDevicesCache& cache = trusted_devices_cache();
    {
        std::shared_lock lock(cache.mutex);
        if (cache.loaded)
            return cache.json;
    }
    // The first call loads the list, which sets its JSON form.
    const TrustedDeviceList devices = trusted_devices();
    std::shared_lock lock(cache.mutex);
    if (cache.loaded)
        return cache.json;
    return std::make_shared<const std::string>(
        trusted_devices_to_json(devices).value_or(std::string()));
}

std::string trusted_devices_json() {
    return *shared_trusted_devices_json();
}

void remove_trusted_devices(const std::vector<std::vector<uint8_t>>& hwids) {
    // A set, so that many ids against many devices cost one lookup per device, not a scan.
    const auto bytes = [](const std::vector<uint8_t>& id) {
        return std::string_view(reinterpret_cast<const char*>(id.data()), id.size());
    };
    // The views point into `hwids`, which outlives the set. Entries sharing a listed ID all go,
    // and the rest is stored even if none matched.
    std::unordered_set<std::string_view> removed;
    removed.reserve(hwids.size());
    for (const auto& id : hwids)
        removed.insert(bytes(id));
    TrustedDeviceList devices = trusted_devices();
    std::erase_if(
        devices, [&](const TrustedDevice& device) { return removed.contains(bytes(device.hwid)); });
    store_trusted_devices(std::move(devices));
}

void set_trusted_devices_clock_for_tests(int64_t (*now)()) {
    clock_override.store(now);
}

void reset_trusted_devices_cache_for_tests() {
    TrustedDevicesCache& cache = trusted_devices_cache();
    std::unique_lock lock(cache.mutex);
    cache.devices.clear();
    cache.json.reset();
    cache.loaded = false;
}

}  // namespace qel_common::config
