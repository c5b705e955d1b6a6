/*
 * Creates keyboard, mouse, scroll and empty events in memory and logs those that are posted.
 * Shared settings hold the planted creation failures, the defaults for new events, the posting
 * filter and the log under one mutex; the data of an event has a mutex of its own. A create
 * function checks its failure switch, lets a shared maker stamp the defaults and the source's
 * state, then adds its own values. Posting hands the event to the filter, if one is set, and logs
 * what comes back, so a test reads the event as the taps left it.
 */
#include "osapi/src/coregraphics/events.h"

#include <atomic>
#include <mutex>

namespace osapi::coregraphics {

namespace {

// Moved by the constructors and destructors of the data objects, so these count objects and not
// handles; being atomic, they need no lock.
std::atomic<std::int64_t> live_sources{0};
std::atomic<std::int64_t> live_events{0};

struct Settings {
    std::mutex mutex;
    CreationFailures failures;
    EventFlags new_event_flags = 0;
    Point cursor;
    PostedEventFilter filter;
    std::vector<PostedEvent> posted;
};

Settings& settings() {
    static Settings s;
    return s;
}

bool source_fails(EventSourceState state) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    switch (state) {
        case EventSourceState::CombinedSession:
            return s.failures.combined_session_source;
        case EventSourceState::HidSystem:
            return s.failures.hid_system_source;
        case EventSourceState::Private:
            return s.failures.private_source;
    }
    // Reached only by a value outside the enumeration, for which no source is made.
    return true;
}

}  // namespace

// Not copyable, so that each counted construction is matched by one counted destruction.
struct EventSource::Data {
    explicit Data(EventSourceState s) : state(s) { live_sources.fetch_add(1); }
    ~Data() { live_sources.fetch_sub(1); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    EventSourceState state;
};

struct Event::Data {
    Data() { live_events.fetch_add(1); }
    ~Data() { live_events.fetch_sub(1); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    mutable std::mutex mutex;
    EventType type = EventType::Null;
    EventFlags flags = 0;
    Point position;
    ScrollEventUnit scroll_unit = ScrollEventUnit::Pixel;
    std::uint32_t wheel_count = 0;
    std::map<EventField, std::int64_t> fields;
};

EventSourceState EventSource::state() const {
    // An empty source passes for a private one, so events made with a default `EventSource{}`
    // carry the private state in their source field.
    return data_ ? data_->state : EventSourceState::Private;
}

// Like the other event accessors, this needs a non-null event, since the mutex lives in the data
// itself.
EventType Event::type() const {
    std::lock_guard lock(data_->mutex);
    return data_->type;
}

EventFlags Event::flags() const {
    std::lock_guard lock(data_->mutex);
    return data_->flags;
}

void Event::set_flags(EventFlags flags) {
    std::lock_guard lock(data_->mutex);
    data_->flags = flags;
}

// A field that was never set reads as 0, the same as one set to 0; looking it up does not add it.
std::int64_t Event::integer_field(EventField field) const {
    std::lock_guard lock(data_->mutex);
    auto it = data_->fields.find(field);
    return it == data_->fields.end() ? 0 : it->second;
}

void Event::set_integer_field(EventField field, std::int64_t value) {
    std::lock_guard lock(data_->mutex);
    data_->fields[field] = value;
}

Point Event::location() const {
    std::lock_guard lock(data_->mutex);
    return data_->position;
}

struct EventAccess {
    static Event::Data& data(const Event& event) { return *event.data_; }

    // An event of the type from the source, with the flags and cursor position new events get.
    static Event make(const EventSource& source, EventType type) {
        Event event;
        event.data_ = std::make_shared<Event::Data>();
        // The event's own mutex is not needed here: nothing outside this function can reach the
        // data yet.
        event.data_->type = type;
        {
            Settings& s = settings();
            std::lock_guard lock(s.mutex);
            event.data_->flags = s.new_event_flags;
            event.data_->position = s.cursor;
        }
        event.data_->fields[EventField::SourceStateId] = static_cast<std::int64_t>(source.state());
        return event;
    }

    static EventSource make_source(EventSourceState state) {
        EventSource source;
        source.data_ = std::make_shared<const EventSource::Data>(state);
        return source;
    }
};

EventSource create_event_source(EventSourceState state) {
    if (source_fails(state))
        return {};
    return EventAccess::make_source(state);
}

Event create_keyboard_event(const EventSource& source, KeyCode code, bool key_down) {
    {
        // The settings mutex is let go before the maker runs, since the maker locks it again and
        // one thread cannot take a std::mutex twice.
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        if (s.failures.keyboard_event)
            return {};
    }
    Event event = EventAccess::make(source, key_down ? EventType::KeyDown : EventType::KeyUp);
    event.set_integer_field(EventField::KeyboardKeycode, code);
    return event;
}

Event create_mouse_event(const EventSource& source, EventType type, Point position,
                         MouseButtonNumber button) {
    {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        if (s.failures.mouse_event)
            return {};
    }
    Event event = EventAccess::make(source, type);
    {
        // Replaces the cursor position that the maker stamped. The block ends the lock before the
        // field setter below takes the same mutex.
        Event::Data& data = EventAccess::data(event);
        std::lock_guard lock(data.mutex);
        data.position = position;
    }
    event.set_integer_field(EventField::MouseButtonNumber, static_cast<std::int64_t>(button));
    return event;
}

Event create_scroll_wheel_event(const EventSource& source, ScrollEventUnit unit,
                                std::uint32_t wheel_count, std::int32_t wheel1, std::int32_t wheel2,
                                std::int32_t wheel3) {
    {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        if (s.failures.scroll_event || wheel_count < 1 || wheel_count > 3)
            return {};
    }
    Event event = EventAccess::make(source, EventType::ScrollWheel);
    {
        Event::Data& data = EventAccess::data(event);
        std::lock_guard lock(data.mutex);
        data.scroll_unit = unit;
        data.wheel_count = wheel_count;
    }
    const std::int32_t wheels[] = {wheel1, wheel2, wheel3};
    const EventField axes[] = {EventField::ScrollWheelDeltaAxis1, EventField::ScrollWheelDeltaAxis2,
                               EventField::ScrollWheelDeltaAxis3};
    // With a count of 2 and deltas 3, -1 and 7, axis 1 gets 3 and axis 2 gets -1; the 7 is
    // dropped, so axis 3 has no entry in the log and reads as 0.
    for (std::uint32_t i = 0; i < wheel_count; ++i)
        event.set_integer_field(axes[i], wheels[i]);
    return event;
}

Event create_event(const EventSource& source) {
    {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        if (s.failures.empty_event)
            return {};
    }
    return EventAccess::make(source, EventType::Null);
}

void post_event(EventTapLocation location, const Event& event) {
    if (!event)
        return;
    PostedEventFilter filter;
    {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        filter = s.filter;
    }
    // The taps run without the stand-in's lock, so a tap may create and post events itself.
    Event passed = filter ? filter(location, event) : event;
    if (!passed)
        return;
    // The record is built only once the filter has returned, so an event that a tap posts while
    // handling this one is logged before it.
    PostedEvent record{};
    record.location = location;
    record.type = passed.type();
    record.flags = passed.flags();
    record.position = passed.location();
    {
        const Event::Data& data = EventAccess::data(passed);
        std::lock_guard lock(data.mutex);
        record.scroll_unit = data.scroll_unit;
        record.wheel_count = data.wheel_count;
        record.fields = data.fields;
    }
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.posted.push_back(std::move(record));
}

void set_posted_event_filter(PostedEventFilter filter) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.filter = std::move(filter);
}

std::vector<PostedEvent> posted_events_for_tests() {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    return s.posted;
}

void clear_posted_events_for_tests() {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.posted.clear();
}

LiveObjects live_objects_for_tests() {
    return {live_sources.load(), live_events.load()};
}

void set_creation_failures_for_tests(CreationFailures failures) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.failures = failures;
}

void set_new_event_flags_for_tests(EventFlags flags) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.new_event_flags = flags;
}

// Affects events made from now on; existing ones keep the position they were given.
void set_cursor_position_for_tests(Point position) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.cursor = position;
}

// The live counts are left alone, as they fall when the objects themselves go. With the filter
// gone, posted events skip the taps until a filter is set again, which creating a tap does.
void reset_events_for_tests() {
    // Declared before the lock and so destroyed after its release: whatever the filter holds is
    // torn down outside the mutex and may call back into these functions.
    PostedEventFilter dropped;
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.failures = {};
    s.new_event_flags = 0;
    s.cursor = {};
    dropped.swap(s.filter);
    s.posted.clear();
}

}  // namespace osapi::coregraphics
