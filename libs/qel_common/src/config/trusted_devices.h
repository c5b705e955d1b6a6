#pragma once
// Trusted peer devices: a compact JSON list stored encrypted in Config2's `trusted_devices`,
// decoded once and cached, aged out 90 days after each entry's time and limited in size.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel_common/src/result.h"

namespace qel_common::config {

struct TrustedDevice {
    std::vector<uint8_t> hwid;  // the key by which entries are removed
    int64_t time = 0;           // milliseconds since the Unix epoch
    std::string id;
    std::string name;
    std::string platform;

    friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

using TrustedDeviceList = std::vector<TrustedDevice>;

inline constexpr int64_t TRUSTED_DEVICE_MAX_AGE_MS = 90LL * 86'400 * 1000;
inline constexpr size_t TRUSTED_DEVICES_MAX_JSON_BYTES = 0x100000;

// The list, decoding (and re-storing it without expired entries) on the first successful read.
TrustedDeviceList trusted_devices();
// The JSON form of `trusted_devices`; the empty text when it cannot be serialised.
std::string trusted_devices_json();
// The same text as held by the cache, without a copy; a changed list comes as another text.
std::shared_ptr<const std::string> shared_trusted_devices_json();
// [{"hwid":[1,2],"time":5,"id":"..","name":"..","platform":".."},...] without whitespace.
Result<std::string> trusted_devices_to_json(const TrustedDeviceList& devices);
// Reads a list as written, also with members in any order, elements as five-element arrays and
// `hwid` as a string; any fault rejects the whole list.
Result<TrustedDeviceList> trusted_devices_from_json(std::string_view json);

// Drops expired entries, then encrypts and stores the list (every time), unless its JSON is
// larger than the size limit; refreshes the cache.
void store_trusted_devices(TrustedDeviceList devices);
// Removes the entries with these hardware IDs and stores the rest.
void remove_trusted_devices(const std::vector<std::vector<uint8_t>>& hwids);

// Replaces the clock of the age filter (milliseconds since the epoch); null restores the system
// clock.
void set_trusted_devices_clock_for_tests(int64_t (*now_ms)());
// Empties the cache and marks it not loaded, as at process start.
void reset_trusted_devices_cache_for_tests();

}  // namespace qel_common::config
