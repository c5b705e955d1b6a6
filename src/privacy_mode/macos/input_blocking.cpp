// The event tap that swallows local hardware input while privacy mode is on.

#include "movra/src/macos/injected_event_marker.h"
#include "osapi/src/foundation/foundation.h"
#include "src/privacy_mode/macos/privacy_mode_macos.h"
#include "src/privacy_mode/macos/privacy_state.h"

namespace libkorvel::privacy_mode::macos {

namespace cf = osapi::corefoundation;
namespace cg = osapi::coregraphics;
using osapi::foundation::system_log;

// 0x0E400CFE sets bits 1 to 7, 10, 11, 22 and 25 to 27, one bit per event type number. Adding an
// event type means changing the constant and this list together, or the build stops here.
static_assert(PRIVACY_EVENT_MASK == (cg::event_mask_bit(cg::EventType::LeftMouseDown) |
                                     cg::event_mask_bit(cg::EventType::LeftMouseUp) |
                                     cg::event_mask_bit(cg::EventType::RightMouseDown) |
                                     cg::event_mask_bit(cg::EventType::RightMouseUp) |
                                     cg::event_mask_bit(cg::EventType::MouseMoved) |
                                     cg::event_mask_bit(cg::EventType::LeftMouseDragged) |
                                     cg::event_mask_bit(cg::EventType::RightMouseDragged) |
                                     cg::event_mask_bit(cg::EventType::KeyDown) |
                                     cg::event_mask_bit(cg::EventType::KeyUp) |
                                     cg::event_mask_bit(cg::EventType::ScrollWheel) |
                                     cg::event_mask_bit(cg::EventType::OtherMouseDown) |
                                     cg::event_mask_bit(cg::EventType::OtherMouseUp) |
                                     cg::event_mask_bit(cg::EventType::OtherMouseDragged)));

// Builds the tap and its run-loop source in locals and stores them only once both exist, so a
// failure leaves the state empty and a later call can try again. A second call with a tap in place
// succeeds without adding another.
bool CreateEventTap() {
    if (privacy_state.event_tap)
        return true;
    // The Default option makes this an active tap whose callback may drop events; a listen-only
    // tap could only watch them.
    cf::MachPort tap = cg::event_tap_create(
        cg::EventTapLocation::Hid, cg::EventTapPlacement::HeadInsert, cg::EventTapOptions::Default,
        PRIVACY_EVENT_MASK, PrivacyEventTapCallback, nullptr);
    cf::RunLoopSource source;
    if (tap)
        source = cf::mach_port_create_run_loop_source(tap, 0);
    // Without a source the tap would never run: input would not be blocked either.
    if (!source) {
        system_log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
        return false;
    }
    privacy_state.event_tap = std::move(tap);
    privacy_state.event_tap_source = std::move(source);
    // The main run loop is what makes the callback run on the main thread. The Common modes keep
    // it served while the loop is in another common mode, such as menu or drag tracking. The
    // handles are stored first because the callback reads the tap from the state.
    cf::run_loop_add_source(cf::run_loop_get_main(), privacy_state.event_tap_source,
                            cf::RunLoopMode::Common);
    cg::event_tap_enable(privacy_state.event_tap, true);
    return true;
}

// Undoes CreateEventTap in reverse: the tap stops filtering, its source leaves the same loop and
// mode it was added to, and the source is let go before the port it was made from. Without a tap
// it does nothing.
void RemoveEventTap() {
    if (!privacy_state.event_tap)
        return;
    cg::event_tap_enable(privacy_state.event_tap, false);
    cf::run_loop_remove_source(cf::run_loop_get_main(), privacy_state.event_tap_source,
                               cf::RunLoopMode::Common);
    privacy_state.event_tap_source = {};
    privacy_state.event_tap = {};
}

cg::Event PrivacyEventTapCallback(cg::EventTapProxy, cg::EventType type, const cg::Event& event,
                                  void*) {
    // The system switches a tap off when its callback is slow or on the user's request; input
    // would flow freely from then on, so it goes straight back on.
    if (type == cg::EventType::TapDisabledByUserInput ||
        type == cg::EventType::TapDisabledByTimeout) {
        system_log(type == cg::EventType::TapDisabledByUserInput
                       ? "EventTap was disabled by user input, re-enabling"
                       : "EventTap was disabled by timeout, re-enabling");
        // The state may hold no tap by the time a notice arrives, so the handle is checked before
        // use.
        if (privacy_state.event_tap)
            cg::event_tap_enable(privacy_state.event_tap, true);
        return event;
    }
    // Both tests must fail for an event to be dropped. A marked event passes even if its source
    // state is HidSystem, and an unmarked one passes if its source state is anything else.
    const bool injected = movra::macos::macos_impl::is_injected_event(event);
    const bool from_hardware = event.integer_field(cg::EventField::SourceStateId) ==
                               static_cast<std::int64_t>(cg::EventSourceState::HidSystem);
    if (injected || !from_hardware)
        return event;
    // An empty event tells the system to delete the input, so no application receives it.
    return {};
}

}  // namespace libkorvel::privacy_mode::macos
