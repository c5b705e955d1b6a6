/*
 * Tracks which keys are down and when each was last pressed, in one map behind a mutex. A release
 * pass copies the map, walks the copy unlocked, and for each key that qualifies erases the record
 * before queueing the item that posts its key-up. The exit path is the same pass with the time
 * limit switched off, behind a one-shot flag.
 */
#include "src/server/input_service/held_keys.h"

#include <atomic>
#include <mutex>

#include "movra/src/macos/input_simulator.h"
#include "movra/src/macos/platform_event.h"
#include "osapi/src/dispatch/main_queue.h"
#include "qel_common/src/log.h"

namespace libkorvel::server::input_service {

constexpr std::string_view LOG_TARGET = "libkorvel::server::input_service";

namespace mac = ::movra::macos::macos_impl;
using ::osapi::clock::Instant;
using ::osapi::clock::MonotonicClock;

namespace {

struct HeldKeys {
    std::mutex mutex;
    std::map<HeldKey, Instant> keys;
};

HeldKeys& held_keys() {
    static HeldKeys held;
    return held;
}

std::atomic<bool> exit_release_done{false};

void release_numbered_key(std::uint64_t number) {
    // The range check comes before the narrowing cast: 4294967297 is dropped here, where the cast
    // alone would turn it into key 1.
    if (number > kHighestReleasedNumber)
        return;
    const auto key = mac::numbered_key(static_cast<std::uint32_t>(number));
    if (!key)
        return;
    mac::release_key(*key);
    QLOG_DEBUG("Fixed {} timeout", movra::key_debug_form(*key));
}

}  // namespace

void record_key_state(const HeldKey& key, bool down) {
    const Instant now = MonotonicClock::now();
    HeldKeys& held = held_keys();
    std::lock_guard lock(held.mutex);
    if (down)
        held.keys[key] = now;
    else
        held.keys.erase(key);
}

void release_held_keys(bool force) {
    std::map<HeldKey, Instant> copy;
    {
        HeldKeys& held = held_keys();
        std::lock_guard lock(held.mutex);
        // The loop below calls record_key_state, which locks this same non-recursive mutex and
        // erases from this map, so it has to walk a copy.
        copy = held.keys;
    }
    const Instant now = MonotonicClock::now();
    for (const auto& [key, since] : copy) {
        if (!force) {
            // A key recorded "after" now (a clock that went back) has been held for no time.
            const auto held_for = now > since ? now - since : MonotonicClock::duration::zero();
            // The cast truncates: a key held for 359999.9 ms counts as 359999 and stays, while one
            // at exactly 360000 ms is released.
            if (std::chrono::duration_cast<std::chrono::milliseconds>(held_for) < kHeldKeyTimeLimit)
                continue;
        }
        record_key_state(key, false);
        // No lock is held here: the queue's host may run the item at once.
        ::osapi::dispatch::async_main([key = key] { post_key_release(key); });
    }
}

void post_key_release(const HeldKey& key) {
    if (key.tag == HeldKey::Tag::Numbered) {
        release_numbered_key(key.number);
        return;
    }
    mac::post_platform_event(mac::PlatformKeyUp{mac::PlatformKey::raw(key.kind, key.code)});
}

void fix_key_down_timeout_at_exit() {
    // The exchange sets the flag and returns its old value in one step, so only one of several
    // simultaneous callers gets past.
    if (exit_release_done.exchange(true))
        return;
    release_held_keys(true);
    QLOG_INFO("fix_key_down_timeout_at_exit");
}

std::map<HeldKey, Instant> held_keys_for_tests() {
    HeldKeys& held = held_keys();
    std::lock_guard lock(held.mutex);
    return held.keys;
}

void reset_held_keys_for_tests() {
    {
        HeldKeys& held = held_keys();
        std::lock_guard lock(held.mutex);
        held.keys.clear();
    }
    exit_release_done = false;
}

}  // namespace libkorvel::server::input_service
