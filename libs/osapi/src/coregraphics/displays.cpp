/*
 * Simulates online displays and their gamma tables in one shared in-memory record guarded by a
 * single mutex. Test hooks fill the record and plant errors; the display functions then look a
 * display up by ID and read or replace its current table, while its calibration is kept apart as
 * the state to return to. Table reads, writes and restores are logged before their outcome is
 * decided, so failed attempts show up too. Change callbacks run after the mutex is released.
 */
#include "osapi/src/coregraphics/displays.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "osapi/src/coregraphics/display_state.h"

namespace osapi::coregraphics {

namespace {

// `capacity` stays as it was added and is what the capacity query reports, whereas the sample
// count of a read follows from the length of `current`, which a write may change.
struct Display {
    DisplayId id = 0;
    std::optional<std::array<std::uint8_t, 16>> uuid;
    std::uint32_t capacity = 0;
    std::vector<float> calibration;
    std::vector<float> current;  // three channels of current.size() / 3 samples
    CgError read_error = kCgSuccess;
    CgError write_error = kCgSuccess;
};

// The callback and its user value together identify a registration, so one function registered
// with two values is called twice per change.
struct Registration {
    DisplayReconfigurationCallback callback;
    void* user_info;
};

struct Displays {
    std::mutex mutex;
    std::vector<Display> online;
    std::vector<Registration> callbacks;
    std::vector<DisplayCallRecord> calls;
    CgError list_error = kCgSuccess;
};

Displays& displays() {
    static Displays d;
    return d;
}

// Needs the mutex held by the caller. The pointer goes into `online`, so it holds only until a
// display is added or removed.
Display* find(Displays& d, DisplayId id) {
    auto it = std::find_if(d.online.begin(), d.online.end(),
                           [id](const Display& display) { return display.id == id; });
    return it == d.online.end() ? nullptr : &*it;
}

// Pairs hexadecimal digits into bytes, high digit first: "A1" gives 10 << 4 | 1 = 161. Dashes are
// skipped wherever they stand, so the grouping is not checked, but exactly 32 digits are required.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    size_t byte = 0;
    int high = -1;
    for (char c : text) {
        if (c == '-')
            continue;
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else
            return std::nullopt;
        if (high < 0) {
            high = value;
            continue;
        }
        // All sixteen bytes are filled, so a 34th digit is refused before it could write past the
        // array; a lone 33rd is caught after the loop.
        if (byte == bytes.size())
            return std::nullopt;
        bytes[byte++] = static_cast<std::uint8_t>(high << 4 | value);
        high = -1;
    }
    if (byte != bytes.size() || high >= 0)
        return std::nullopt;
    return bytes;
}

}  // namespace

CgError get_online_display_list(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) {
    if (count == nullptr)
        return kCgIllegalArgument;
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    if (d.list_error != kCgSuccess)
        return d.list_error;
    if (ids == nullptr) {
        *count = static_cast<std::uint32_t>(d.online.size());
        return kCgSuccess;
    }
    // With three displays online and room for two, the first two IDs in list order are written and
    // `count` becomes 2, which does not tell the caller that one was left out.
    std::uint32_t written = 0;
    for (const Display& display : d.online) {
        if (written == capacity)
            break;
        ids[written++] = display.id;
    }
    *count = written;
    return kCgSuccess;
}

std::uint32_t display_gamma_table_capacity(DisplayId display) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    const Display* found = find(d, display);
    return found ? found->capacity : 0;
}

CgError get_display_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red,
                                      float* green, float* blue, std::uint32_t* sample_count) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    d.calls.push_back({DisplayCall::ReadTable, display, 0, {}});
    Display* found = find(d, display);
    if (found == nullptr)
        return kCgIllegalArgument;
    if (found->read_error != kCgSuccess)
        return found->read_error;
    if (red == nullptr || green == nullptr || blue == nullptr || sample_count == nullptr)
        return kCgIllegalArgument;
    // The channels lie back to back, so the offsets must use n and not the smaller copied count.
    // With 256 samples stored and a capacity of 100, the copies start at 0, 256 and 512 and take
    // 100 samples each.
    const size_t n = found->current.size() / 3;
    const size_t copied = std::min<size_t>(n, capacity);
    std::copy_n(found->current.begin(), copied, red);
    std::copy_n(found->current.begin() + n, copied, green);
    std::copy_n(found->current.begin() + 2 * n, copied, blue);
    *sample_count = static_cast<std::uint32_t>(copied);
    return kCgSuccess;
}

CgError set_display_transfer_by_table(DisplayId display, std::uint32_t table_size, const float* red,
                                      const float* green, const float* blue) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    std::vector<float> table;
    // A zero size or a missing channel leaves the table empty. The call is logged that way, and
    // the empty table is refused below, after the checks for an unknown display and a planted
    // error.
    if (table_size != 0 && red != nullptr && green != nullptr && blue != nullptr) {
        table.reserve(3 * static_cast<size_t>(table_size));
        table.insert(table.end(), red, red + table_size);
        table.insert(table.end(), green, green + table_size);
        table.insert(table.end(), blue, blue + table_size);
    }
    // The log gets its own copy, because the table itself is moved into the display below.
    d.calls.push_back({DisplayCall::WriteTable, display, table_size, table});
    Display* found = find(d, display);
    if (found == nullptr)
        return kCgIllegalArgument;
    if (found->write_error != kCgSuccess)
        return found->write_error;
    if (table.empty())
        return kCgIllegalArgument;
    found->current = std::move(table);
    return kCgSuccess;
}

CgError display_register_reconfiguration_callback(DisplayReconfigurationCallback callback,
                                                  void* user_info) {
    if (callback == nullptr)
        return kCgIllegalArgument;
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    d.calls.push_back({DisplayCall::RegisterCallback, 0, 0, {}});
    for (const Registration& r : d.callbacks)
        if (r.callback == callback && r.user_info == user_info)
            return kCgSuccess;
    d.callbacks.push_back({callback, user_info});
    return kCgSuccess;
}

CgError display_remove_reconfiguration_callback(DisplayReconfigurationCallback callback,
                                                void* user_info) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    d.calls.push_back({DisplayCall::RemoveCallback, 0, 0, {}});
    std::erase_if(d.callbacks, [&](const Registration& r) {
        return r.callback == callback && r.user_info == user_info;
    });
    return kCgSuccess;
}

namespace display_state {

std::optional<std::array<std::uint8_t, 16>> display_uuid(DisplayId display) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    const Display* found = find(d, display);
    return found ? found->uuid : std::nullopt;
}

// Planted write errors do not stop this: the calibrations are copied back directly, and the log
// gets a single entry with display 0 however many displays are online.
void restore_every_calibration() {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    d.calls.push_back({DisplayCall::ColorSyncRestore, 0, 0, {}});
    for (Display& display : d.online)
        display.current = display.calibration;
}

}  // namespace display_state

// With a capacity of 5 each channel holds 0, 0.25, 0.5, 0.75, 1. A capacity of 1 would divide by
// zero, so its single sample is 1; a capacity of 0 gives an empty table.
std::vector<float> identity_ramp_for_tests(std::uint32_t capacity) {
    std::vector<float> ramp;
    ramp.reserve(3 * static_cast<size_t>(capacity));
    for (int channel = 0; channel < 3; ++channel)
        for (std::uint32_t i = 0; i < capacity; ++i)
            ramp.push_back(capacity > 1 ? static_cast<float>(i) / static_cast<float>(capacity - 1)
                                        : 1.0f);
    return ramp;
}

// An ID already online is replaced: the old entry goes together with its planted errors, and the
// new one joins at the end.
void add_display_for_tests(const DisplaySpec& spec) {
    Display display;
    display.id = spec.id;
    if (spec.uuid) {
        display.uuid = parse_uuid(*spec.uuid);
        // A malformed text aborts the process, so it cannot pass for a display that has no UUID.
        if (!display.uuid) {
            std::fprintf(stderr, "display stand-in: not a UUID: %s\n", spec.uuid->c_str());
            std::abort();
        }
    }
    display.capacity = spec.capacity;
    display.calibration =
        spec.calibration.empty() ? identity_ramp_for_tests(spec.capacity) : spec.calibration;
    display.current = display.calibration;
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    std::erase_if(d.online, [&](const Display& other) { return other.id == spec.id; });
    d.online.push_back(std::move(display));
}

void remove_display_for_tests(DisplayId display) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    std::erase_if(d.online, [&](const Display& other) { return other.id == display; });
}

// Covers only the gamma side of a mode change; no callback hears of it until the test fires one.
void change_display_mode_for_tests(DisplayId display) {
    restore_gamma_by_system_for_tests(display);
}

void restore_gamma_by_system_for_tests(DisplayId display) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    if (Display* found = find(d, display))
        found->current = found->calibration;
}

void set_gamma_read_error_for_tests(DisplayId display, CgError error) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    if (Display* found = find(d, display))
        found->read_error = error;
}

void set_gamma_write_error_for_tests(DisplayId display, CgError error) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    if (Display* found = find(d, display))
        found->write_error = error;
}

std::vector<float> current_gamma_for_tests(DisplayId display) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    const Display* found = find(d, display);
    return found ? found->current : std::vector<float>{};
}

std::vector<DisplayCallRecord> display_calls_for_tests() {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    return d.calls;
}

void clear_display_calls_for_tests() {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    d.calls.clear();
}

std::size_t reconfiguration_callback_count_for_tests() {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    return d.callbacks.size();
}

void fire_display_reconfiguration_for_tests(DisplayId display, DisplayChangeFlags flags) {
    // Walking a copy lets a callback call the display functions without deadlock and add or remove
    // registrations. Such changes count from the next firing: a registration removed by an earlier
    // callback is still called in this one.
    std::vector<Registration> callbacks;
    {
        Displays& d = displays();
        std::lock_guard lock(d.mutex);
        callbacks = d.callbacks;
    }
    for (const Registration& r : callbacks)
        r.callback(display, flags, r.user_info);
}

void set_display_list_error_for_tests(CgError error) {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    d.list_error = error;
}

// Planted read and write errors need no clearing of their own, as they live in the displays
// dropped here.
void reset_displays_for_tests() {
    Displays& d = displays();
    std::lock_guard lock(d.mutex);
    d.list_error = kCgSuccess;
    d.online.clear();
    d.callbacks.clear();
    d.calls.clear();
}

}  // namespace osapi::coregraphics
