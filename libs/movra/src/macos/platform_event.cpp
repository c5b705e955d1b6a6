/*
 * Turns a platform-neutral event record into a CoreGraphics event and posts it at the location
 * held in one process-wide target. Posting takes the target's lock, stops when there is no
 * location, and hands the record with a copy of the source to the conversion, which picks a
 * handler by variant alternative. Key records first have their key resolved to a code, and
 * releases then lose some flags; button records first look up the cursor. A failed conversion ends
 * in one shared error, which posting drops.
 */
#include "movra/src/macos/platform_event.h"

#include <limits>
#include <mutex>

namespace movra::macos::macos_impl {

namespace cg = ::osapi::coregraphics;
using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Result;

namespace {

Error simulate_error() {
    return Error(ErrorKind::Other, std::string(kSimulateErrorText));
}

// Index 146 is settled here because the table gives none for it: raw kind 4 with code 12 yields 12
// as it stands, while another kind yields none.
std::optional<MacKeyCode> resolve_key(const PlatformKey& key) {
    if (key.index == PlatformKey::kRawIndex) {
        if (key.raw_kind != PlatformKey::kMacKind)
            return std::nullopt;
        return key.raw_code;
    }
    return platform_key_to_mac_code(key);
}

Result<cg::Event> keyboard_event(const PlatformKey& key, bool down, cg::EventSource source) {
    const auto code = resolve_key(key);
    if (!code)
        return simulate_error();
    cg::Event event = cg::create_keyboard_event(source, *code, down);
    source = {};
    if (!event)
        return simulate_error();
    if (!down)
        event = clear_function_key_flags(std::move(event), *code);
    return event;
}

// The record carries no position, so the cursor's is read from a throwaway event; buttons above 1
// are refused before anything is created.
Result<cg::Event> button_event(std::uint8_t button, bool down, cg::EventSource source) {
    if (button > 1)
        return simulate_error();
    cg::Point position;
    {
        // Where the cursor is now, from the hardware's own state.
        const cg::EventSource hid = cg::create_event_source(cg::EventSourceState::HidSystem);
        if (!hid)
            return simulate_error();
        const cg::Event probe = cg::create_event(hid);
        if (!probe)
            return simulate_error();
        position = probe.location();
    }
    const cg::EventType type =
        button == 0 ? (down ? cg::EventType::LeftMouseDown : cg::EventType::LeftMouseUp)
                    : (down ? cg::EventType::RightMouseDown : cg::EventType::RightMouseUp);
    // CoreGraphics reads the button number for the OtherMouse types alone, so Left here does not
    // turn a right-button event into a left one.
    cg::Event event = cg::create_mouse_event(source, type, position, cg::MouseButtonNumber::Left);
    if (!event)
        return simulate_error();
    return event;
}

// Checked before narrowing, since 2147483648 would otherwise become -2147483648 and scroll the
// other way.
bool fits_int32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// Location and source change under the same mutex, so a post never pairs a new location with an
// old source.
struct PlatformPostTarget {
    std::mutex mutex;  // serialises the whole path
    std::optional<cg::EventTapLocation> location;
    cg::EventSource source;
};

PlatformPostTarget& platform_post_target() {
    static PlatformPostTarget target;
    return target;
}

}  // namespace

Result<cg::Event> platform_event_to_cg_event(const PlatformEvent& event, cg::EventSource source) {
    // Refers to the function's own source parameter. One handler runs per visit, so the moves in
    // the key and button handlers leave no later reader with an emptied source.
    struct Convert {
        cg::EventSource& source;
        Result<cg::Event> operator()(const PlatformKeyDown& e) {
            return keyboard_event(e.key, true, std::move(source));
        }
        Result<cg::Event> operator()(const PlatformKeyUp& e) {
            return keyboard_event(e.key, false, std::move(source));
        }
        Result<cg::Event> operator()(const PlatformButtonDown& e) {
            return button_event(e.button, true, std::move(source));
        }
        Result<cg::Event> operator()(const PlatformButtonUp& e) {
            return button_event(e.button, false, std::move(source));
        }
        Result<cg::Event> operator()(const PlatformMoveTo& e) {
            cg::Event moved = cg::create_mouse_event(source, cg::EventType::MouseMoved, {e.x, e.y},
                                                     cg::MouseButtonNumber::Left);
            if (!moved)
                return simulate_error();
            return moved;
        }
        Result<cg::Event> operator()(const PlatformScroll& e) {
            if (!fits_int32(e.horizontal) || !fits_int32(e.vertical))
                return simulate_error();
            // Vertical goes first because the first wheel is the vertical axis: horizontal 3 with
            // vertical -10 is passed as -10, 3.
            cg::Event scrolled = cg::create_scroll_wheel_event(
                source, cg::ScrollEventUnit::Pixel, 2, static_cast<std::int32_t>(e.vertical),
                static_cast<std::int32_t>(e.horizontal));
            if (!scrolled)
                return simulate_error();
            return scrolled;
        }
    };
    // The source is released when this returns, whatever the path.
    return std::visit(Convert{source}, event);
}

// The mask holds the bits that survive: 0xA00100 becomes 0x200100 under 0x7F0100 but 0x100 under
// 0x5F0100, which also drops bit 21. Codes outside the switch return with their flags unchanged,
// and a null event comes back null.
cg::Event clear_function_key_flags(cg::Event event, MacKeyCode key_code) {
    cg::EventFlags mask = 0;
    switch (key_code) {
        case 64:
        case 71:
        case 79:
        case 80:
        case 96:
        case 97:
        case 98:
        case 99:
        case 100:
        case 101:
        case 103:
        case 105:
        case 106:
        case 107:
        case 109:
        case 111:
        case 113:
        case 115:
        case 116:
        case 117:
        case 118:
        case 119:
        case 120:
        case 121:
        case 122:
        case 129:
        case 130:
        case 131:
        case 144:
        case 145:
            mask = 0x7F0100;
            break;
        case 114:
            mask = 0x3F0100;
            break;
        case 123:
        case 124:
        case 125:
        case 126:
            mask = 0x5F0100;
            break;
        default:
            return event;
    }
    if (event)
        event.set_flags(event.flags() & mask);
    return event;
}

void post_platform_event(const PlatformEvent& event) {
    PlatformPostTarget& target = platform_post_target();
    std::lock_guard lock(target.mutex);
    if (!target.location)
        return;
    // The source is copied, not moved, so the target keeps it for the next event.
    auto converted = platform_event_to_cg_event(event, target.source);
    if (converted.ok())
        cg::post_event(*target.location, *converted);
}

void set_platform_post_target_for_tests(std::optional<cg::EventTapLocation> location,
                                        cg::EventSource source) {
    PlatformPostTarget& target = platform_post_target();
    std::lock_guard lock(target.mutex);
    target.location = location;
    target.source = std::move(source);
}

}  // namespace movra::macos::macos_impl
