/*
 * Runs events through a chain of in-memory taps. Creating a tap adds it to a shared list and hands
 * out a mach port with the tap's number; releasing the port's last reference takes the tap off the
 * list again. Creation also installs the chain as the filter for posted events, so these and
 * simulated hardware input take the same walk. Callbacks get called from copies of the taps, with
 * the list's mutex released.
 */
#include "osapi/src/coregraphics/event_tap.h"

#include <algorithm>
#include <mutex>

namespace osapi::coregraphics {

namespace {

struct Tap {
    std::uint64_t id;
    EventTapLocation location;
    EventTapPlacement placement;
    EventTapOptions options;
    EventMask mask;
    EventTapCallback callback;
    void* user_info;
    bool enabled = false;
};

struct Taps {
    std::mutex mutex;
    std::vector<Tap> live;  // in the order the stream passes them
    // Starts at 1 because a null port answers 0, so a null port matches no tap.
    std::uint64_t next_id = 1;
    bool creation_fails = false;
};

Taps& taps() {
    static Taps t;
    return t;
}

void forget_tap(std::uint64_t id) {
    Taps& t = taps();
    std::lock_guard lock(t.mutex);
    std::erase_if(t.live, [id](const Tap& tap) { return tap.id == id; });
}

bool can_run(const Tap& tap) {
    return corefoundation::main_run_loop_has_port_source(tap.id,
                                                         corefoundation::RunLoopMode::Common);
}

// The taps at the location that would see the type now, in stream order. Their callbacks run
// without the lock, so a callback may enable its tap again or post events.
std::vector<Tap> taps_seeing(EventTapLocation location, EventType type) {
    std::vector<Tap> seeing;
    {
        Taps& t = taps();
        std::lock_guard lock(t.mutex);
        // A type of 64 or more has no bit in the mask, and shifting by it would be undefined, so
        // such a type reaches no tap.
        for (const Tap& tap : t.live)
            if (tap.location == location && tap.enabled && static_cast<std::uint32_t>(type) < 64 &&
                (tap.mask & event_mask_bit(type)) != 0)
                seeing.push_back(tap);
    }
    std::erase_if(seeing, [](const Tap& tap) { return !can_run(tap); });
    return seeing;
}

// The taps are chosen once, by the type of the incoming event; a tap that a callback enables on
// the way joins from the next event. A Default tap's answer becomes the next tap's input, while a
// replacement from a listen-only tap is not passed on.
Event pass_through_taps(EventTapLocation location, const Event& event) {
    Event current = event;
    for (const Tap& tap : taps_seeing(location, event.type())) {
        Event answer = tap.callback(nullptr, current.type(), current, tap.user_info);
        if (!answer)
            return {};
        if (tap.options == EventTapOptions::Default)
            current = answer;
    }
    return current;
}

}  // namespace

corefoundation::MachPort event_tap_create(EventTapLocation location, EventTapPlacement placement,
                                          EventTapOptions options, EventMask mask,
                                          EventTapCallback callback, void* user_info) {
    if (callback == nullptr)
        return {};
    std::uint64_t id;
    {
        Taps& t = taps();
        std::lock_guard lock(t.mutex);
        if (t.creation_fails)
            return {};
        id = t.next_id++;
        Tap tap{id, location, placement, options, mask, callback, user_info};
        // The list order is the stream order: after appending taps 1 and 2, inserting 3 at the
        // head gives 3, 1, 2.
        if (placement == EventTapPlacement::HeadInsert)
            t.live.insert(t.live.begin(), tap);
        else
            t.live.push_back(tap);
    }
    // Events posted into the stream pass the taps as hardware input does.
    set_posted_event_filter(pass_through_taps);
    return corefoundation::mach_port_create_for_owner(id, forget_tap);
}

void event_tap_enable(const corefoundation::MachPort& port, bool enable) {
    Taps& t = taps();
    std::lock_guard lock(t.mutex);
    for (Tap& tap : t.live)
        if (tap.id == port.id())
            tap.enabled = enable;
}

bool event_tap_is_enabled(const corefoundation::MachPort& port) {
    Taps& t = taps();
    std::lock_guard lock(t.mutex);
    return std::any_of(t.live.begin(), t.live.end(),
                       [&](const Tap& tap) { return tap.id == port.id() && tap.enabled; });
}

void set_event_tap_creation_fails_for_tests(bool fails) {
    Taps& t = taps();
    std::lock_guard lock(t.mutex);
    t.creation_fails = fails;
}

std::vector<EventTapInfo> event_taps_for_tests() {
    std::vector<Tap> live;
    {
        Taps& t = taps();
        std::lock_guard lock(t.mutex);
        live = t.live;
    }
    std::vector<EventTapInfo> infos;
    for (const Tap& tap : live)
        infos.push_back(
            {tap.location, tap.placement, tap.options, tap.mask, tap.enabled, can_run(tap)});
    return infos;
}

Event deliver_hardware_event_for_tests(const Event& event) {
    return pass_through_taps(EventTapLocation::Hid, event);
}

// The flags are all cleared before the first callback runs, so a tap that enables itself again in
// its callback stays on. Taps that were already off are told too. The notice itself has the type
// Null; the reason comes only as the type argument.
std::vector<Event> disable_event_taps_for_tests(EventType reason) {
    std::vector<Tap> disabled;
    {
        Taps& t = taps();
        std::lock_guard lock(t.mutex);
        for (Tap& tap : t.live) {
            tap.enabled = false;
            disabled.push_back(tap);
        }
    }
    std::vector<Event> answers;
    for (const Tap& tap : disabled) {
        if (!can_run(tap))
            continue;
        Event notice = create_event(EventSource{});
        answers.push_back(tap.callback(nullptr, reason, notice, tap.user_info));
    }
    return answers;
}

// Numbers keep counting across a reset, so a port kept from before cannot switch or forget a newer
// tap.
void reset_event_taps_for_tests() {
    Taps& t = taps();
    std::lock_guard lock(t.mutex);
    t.live.clear();
    t.creation_fails = false;
}

}  // namespace osapi::coregraphics
