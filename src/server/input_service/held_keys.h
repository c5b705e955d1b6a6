#pragma once
// Keys that the service pressed on a user's behalf and that are recorded as held down. Keys held
// too long, and at exit all of them, are released: each release is a key-up event posted from
// the main dispatch queue.

#include <cstdint>
#include <map>

#include "osapi/src/clock/clock.h"

namespace libkorvel::server::input_service {

// A held key: a platform key code of some kind (kind 4: a macOS virtual key code), or a key
// number of the numbered key table.
struct HeldKey {
    enum class Tag : std::uint8_t { Physical = 0, Numbered = 1 };
    Tag tag = Tag::Physical;
    std::uint16_t kind = 0;    // Physical
    std::uint16_t code = 0;    // Physical
    std::uint64_t number = 0;  // Numbered

    static constexpr HeldKey physical(std::uint16_t kind, std::uint16_t code) {
        return {Tag::Physical, kind, code, 0};
    }
    static constexpr HeldKey numbered(std::uint64_t number) {
        return {Tag::Numbered, 0, 0, number};
    }

    friend constexpr bool operator==(const HeldKey& a, const HeldKey& b) {
        if (a.tag != b.tag)
            return false;
        return a.tag == Tag::Physical ? a.kind == b.kind && a.code == b.code : a.number == b.number;
    }
    friend constexpr bool operator<(const HeldKey& a, const HeldKey& b) {
        if (a.tag != b.tag)
            return a.tag < b.tag;
        if (a.tag == Tag::Numbered)
            return a.number < b.number;
        return a.kind != b.kind ? a.kind < b.kind : a.code < b.code;
    }
};

// How long a key may stay held before `release_held_keys` lets it go without force.
inline constexpr std::chrono::milliseconds kHeldKeyTimeLimit{360000};
// Numbered keys above this are never released as key events.
inline constexpr std::uint64_t kHighestReleasedNumber = 9998;

// Down records the key with the current instant (or refreshes it); up forgets it.
void record_key_state(const HeldKey& key, bool down);

// Releases the keys held for the time limit or longer, or every key when forced: each is
// forgotten and its release queued on the main dispatch queue.
void release_held_keys(bool force);

// The release of one key, run on the main thread: a key-up event for it, marked as injected.
void post_key_release(const HeldKey& key);

// Releases every held key; runs at most once per process.
void fix_key_down_timeout_at_exit();

// What is recorded as held now, with the instant each key went down.
std::map<HeldKey, osapi::clock::Instant> held_keys_for_tests();
// Forgets every held key and lets `fix_key_down_timeout_at_exit` run again.
void reset_held_keys_for_tests();

}  // namespace libkorvel::server::input_service
