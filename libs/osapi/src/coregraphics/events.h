#pragma once
// CoreGraphics events: event sources, keyboard, mouse, scroll-wheel and empty events, their flags
// and integer fields, and posting into the system's event stream. Sources and events are shared,
// reference-counted objects as on the platform: copying a handle takes a new reference, dropping
// it releases one, and the object goes when the last reference does. A null handle stands for a
// creation that failed.
//
// The stand-in posts into a log that tests read, counts the objects alive so a test can prove
// that every path releases what it made, and lets tests make each kind of creation fail.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace osapi::coregraphics {

using EventFlags = std::uint64_t;
using KeyCode = std::uint16_t;

// Modifier and state bits of EventFlags.
inline constexpr EventFlags kFlagAlphaShift = 0x10000;  // caps lock
inline constexpr EventFlags kFlagShift = 0x20000;
inline constexpr EventFlags kFlagControl = 0x40000;
inline constexpr EventFlags kFlagAlternate = 0x80000;  // option
inline constexpr EventFlags kFlagCommand = 0x100000;
inline constexpr EventFlags kFlagNumericPad = 0x200000;
inline constexpr EventFlags kFlagHelp = 0x400000;
inline constexpr EventFlags kFlagSecondaryFn = 0x800000;
inline constexpr EventFlags kFlagNonCoalesced = 0x100;

// Whose key and button state a source reflects; also the value of field 45 of its events.
enum class EventSourceState : std::int32_t {
    Private = -1,
    CombinedSession = 0,
    HidSystem = 1,
};

enum class EventType : std::uint32_t {
    Null = 0,
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
    TabletPointer = 23,
    TabletProximity = 24,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
    OtherMouseDragged = 27,
    // Not events but notices to an event tap that the system switched it off.
    TapDisabledByTimeout = 0xFFFFFFFE,
    TapDisabledByUserInput = 0xFFFFFFFF,
};

// Where an event enters the stream; HID is where hardware events do.
enum class EventTapLocation : std::uint32_t {
    Hid = 0,
    Session = 1,
    AnnotatedSession = 2,
};

enum class MouseButtonNumber : std::uint32_t { Left = 0, Right = 1, Center = 2 };

enum class ScrollEventUnit : std::uint32_t { Pixel = 0, Line = 1 };

// Integer event fields by number.
enum class EventField : std::uint32_t {
    MouseButtonNumber = 3,
    KeyboardKeycode = 9,
    ScrollWheelDeltaAxis1 = 11,
    ScrollWheelDeltaAxis2 = 12,
    ScrollWheelDeltaAxis3 = 13,
    SourceUserData = 42,
    SourceStateId = 45,
};

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

class EventSource {
  public:
    EventSource() = default;
    explicit operator bool() const { return data_ != nullptr; }
    EventSourceState state() const;

    struct Data;

  private:
    friend struct EventAccess;
    std::shared_ptr<const Data> data_;
};

class Event {
  public:
    Event() = default;
    explicit operator bool() const { return data_ != nullptr; }

    EventType type() const;
    EventFlags flags() const;
    void set_flags(EventFlags flags);
    // Fields never set read as 0.
    std::int64_t integer_field(EventField field) const;
    void set_integer_field(EventField field, std::int64_t value);
    // The pointer position the event carries (for an empty event, where the cursor was).
    Point location() const;

    struct Data;

  private:
    friend struct EventAccess;
    std::shared_ptr<Data> data_;
};

// Each gives a null handle when the system refuses. A null source is allowed where the platform
// allows one: the event then belongs to no source and field 45 reads as Private.
EventSource create_event_source(EventSourceState state);
Event create_keyboard_event(const EventSource& source, KeyCode code, bool key_down);
Event create_mouse_event(const EventSource& source, EventType type, Point position,
                         MouseButtonNumber button);
// Up to three wheels; wheel 1 is the vertical one.
Event create_scroll_wheel_event(const EventSource& source, ScrollEventUnit unit,
                                std::uint32_t wheel_count, std::int32_t wheel1,
                                std::int32_t wheel2 = 0, std::int32_t wheel3 = 0);
// An event of type Null at the cursor's current position.
Event create_event(const EventSource& source);

// Puts the event into the stream at the location. The event stays the caller's.
void post_event(EventTapLocation location, const Event& event);

// The taps at a location see each posted event before it enters the stream and may replace it or
// drop it (a null event). Set by the event-tap stand-in; an empty function removes it.
using PostedEventFilter = std::function<Event(EventTapLocation, const Event&)>;
void set_posted_event_filter(PostedEventFilter filter);

// --- Test hooks ----------------------------------------------------------------------------

// What a posted event looked like when it entered the stream.
struct PostedEvent {
    EventTapLocation location;
    EventType type;
    EventFlags flags;
    Point position;
    ScrollEventUnit scroll_unit;
    std::uint32_t wheel_count;
    std::map<EventField, std::int64_t> fields;  // every field set, key code and state included

    std::int64_t field(EventField f) const {
        auto it = fields.find(f);
        return it == fields.end() ? 0 : it->second;
    }
    KeyCode key_code() const { return static_cast<KeyCode>(field(EventField::KeyboardKeycode)); }
};

std::vector<PostedEvent> posted_events_for_tests();
void clear_posted_events_for_tests();

struct LiveObjects {
    std::int64_t sources = 0;
    std::int64_t events = 0;
    friend bool operator==(const LiveObjects&, const LiveObjects&) = default;
};
LiveObjects live_objects_for_tests();

// Which creations the system refuses from now on.
struct CreationFailures {
    bool combined_session_source = false;
    bool hid_system_source = false;
    bool private_source = false;
    bool keyboard_event = false;
    bool mouse_event = false;
    bool scroll_event = false;
    bool empty_event = false;
};
void set_creation_failures_for_tests(CreationFailures failures);

// The flags that new events start with (0 unless set), and the cursor position.
void set_new_event_flags_for_tests(EventFlags flags);
void set_cursor_position_for_tests(Point position);

// Clears the posted log, the failures, the flags and cursor position, and the filter.
void reset_events_for_tests();

}  // namespace osapi::coregraphics
