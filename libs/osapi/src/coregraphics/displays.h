#pragma once
// CoreGraphics displays: the online display list, each display's gamma transfer table (three
// channels of float samples) and its capacity, and the callbacks that hear of display changes.
//
// The stand-in keeps the displays in memory. Tests add and remove displays, change a mode, let
// "the system" load a display's calibration back, make reads and writes of a table fail, read
// every table and every call made, and fire the change callbacks themselves: the stand-in never
// calls a callback from inside one of its own calls (a callback may take a lock its caller holds).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace osapi::coregraphics {

using DisplayId = std::uint32_t;

// CoreGraphics' error codes; 0 is success.
using CgError = std::int32_t;
inline constexpr CgError kCgSuccess = 0;
inline constexpr CgError kCgFailure = 1000;
inline constexpr CgError kCgIllegalArgument = 1001;

// Writes up to `capacity` IDs of online displays into `ids` (null asks only for the count) and
// the number written, or with null `ids` the number online, into `count`.
CgError get_online_display_list(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count);

// How many samples per channel the display's table holds; 0 for an unknown display.
std::uint32_t display_gamma_table_capacity(DisplayId display);

// Copies at most `capacity` samples per channel of the current table into the three arrays and
// the number copied into `sample_count`.
CgError get_display_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red,
                                      float* green, float* blue, std::uint32_t* sample_count);

// Loads a table of `table_size` samples per channel.
CgError set_display_transfer_by_table(DisplayId display, std::uint32_t table_size, const float* red,
                                      const float* green, const float* blue);

// Change flags given to the callbacks.
using DisplayChangeFlags = std::uint32_t;
inline constexpr DisplayChangeFlags kDisplayBeginConfigurationFlag = 0x1;
inline constexpr DisplayChangeFlags kDisplayMovedFlag = 0x2;
inline constexpr DisplayChangeFlags kDisplaySetMainFlag = 0x4;
inline constexpr DisplayChangeFlags kDisplaySetModeFlag = 0x8;
inline constexpr DisplayChangeFlags kDisplayAddFlag = 0x10;
inline constexpr DisplayChangeFlags kDisplayRemoveFlag = 0x20;

using DisplayReconfigurationCallback = void (*)(DisplayId display, DisplayChangeFlags flags,
                                                void* user_info);

// One registration per callback and user value; registering it again changes nothing.
CgError display_register_reconfiguration_callback(DisplayReconfigurationCallback callback,
                                                  void* user_info);
CgError display_remove_reconfiguration_callback(DisplayReconfigurationCallback callback,
                                                void* user_info);

// --- Test hooks ----------------------------------------------------------------------------

// A display as a test builds it. Both tables hold three channels of `capacity` samples; empty
// ones start as the identity ramp (i / (capacity - 1)).
struct DisplaySpec {
    DisplayId id = 0;
    std::optional<std::string> uuid;  // 36-character text form; none: the display has no UUID
    std::uint32_t capacity = 256;
    std::vector<float> calibration;  // red, green, blue back to back
};

// Puts the display online with its calibration as the current table (the last in list order).
void add_display_for_tests(const DisplaySpec& spec);
void remove_display_for_tests(DisplayId display);
// A new mode: the system loads the display's calibration again, as it does on a mode change.
void change_display_mode_for_tests(DisplayId display);
// The system puts the calibration back on its own, as after a wake or a profile change.
void restore_gamma_by_system_for_tests(DisplayId display);
// From now on every read or write of the display's table fails with the code (0: none fails).
void set_gamma_read_error_for_tests(DisplayId display, CgError error);
void set_gamma_write_error_for_tests(DisplayId display, CgError error);
// From now on every query of the online display list fails with the code (0: it answers again).
void set_display_list_error_for_tests(CgError error);

// The display's current table, red, green and blue back to back; empty for an unknown display.
std::vector<float> current_gamma_for_tests(DisplayId display);
// The identity ramp of the capacity, three channels.
std::vector<float> identity_ramp_for_tests(std::uint32_t capacity);

// Each call of the functions above that reaches a display, in order.
enum class DisplayCall {
    ReadTable,
    WriteTable,
    RegisterCallback,
    RemoveCallback,
    ColorSyncRestore
};
struct DisplayCallRecord {
    DisplayCall call;
    DisplayId display = 0;     // 0 where the call names no display
    std::uint32_t size = 0;    // samples per channel of a write
    std::vector<float> table;  // what a write loaded, red, green and blue back to back
    friend bool operator==(const DisplayCallRecord&, const DisplayCallRecord&) = default;
};
std::vector<DisplayCallRecord> display_calls_for_tests();
void clear_display_calls_for_tests();

// Registered callbacks, and the driver that calls each with the display and flags (on the
// test's thread, outside every lock of the stand-in).
std::size_t reconfiguration_callback_count_for_tests();
void fire_display_reconfiguration_for_tests(DisplayId display, DisplayChangeFlags flags);

// No display, no callback, no failure, no recorded call.
void reset_displays_for_tests();

}  // namespace osapi::coregraphics
