#pragma once
// A machine for privacy-mode tests: in-memory displays, no event tap, an empty main run loop and
// main queue, the system log captured and both clocks stopped at a whole second, so the blackout
// monitor's millisecond arithmetic is exact. Privacy mode is switched off and everything reset
// after each test, whatever the test left.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "osapi/src/clock/clock.h"
#include "osapi/src/colorsync/colorsync.h"
#include "osapi/src/corefoundation/corefoundation.h"
#include "osapi/src/coregraphics/displays.h"
#include "osapi/src/coregraphics/event_tap.h"
#include "osapi/src/coregraphics/events.h"
#include "osapi/src/dispatch/main_queue.h"
#include "osapi/src/foundation/foundation.h"
#include "src/privacy_mode/macos/privacy_mode_macos.h"

namespace korvel::privacy_test {

namespace cg = osapi::coregraphics;
namespace cf = osapi::corefoundation;
using libkorvel::privacy_mode::macos::MacSetPrivacyMode;
using libkorvel::privacy_mode::macos::privacy_state_for_tests;

inline const std::string UUID_1 = "0A1B2C3D-0000-4000-8000-000000000001";
inline const std::string UUID_2 = "0A1B2C3D-0000-4000-8000-000000000002";
inline const std::string UUID_3 = "0A1B2C3D-0000-4000-8000-000000000003";

class PrivacyMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_platform();
        osapi::foundation::set_system_log_capture_for_tests(true);
        // 2026-01-01 00:00:00 UTC: whole seconds on both scales.
        osapi::clock::set_fake_clock_for_tests(
            osapi::clock::MonotonicClock::now(),
            std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
    }

    void TearDown() override {
        (void)MacSetPrivacyMode(false);
        reset_platform();
        osapi::foundation::set_system_log_capture_for_tests(false);
        osapi::clock::set_real_clock_for_tests();
    }

    static void reset_platform() {
        osapi::dispatch::clear_main_queue_for_tests();
        cg::reset_displays_for_tests();
        cg::reset_event_taps_for_tests();
        cg::reset_events_for_tests();
        cf::reset_main_run_loop_for_tests();
    }

    static void add_display(cg::DisplayId id, std::optional<std::string> uuid,
                            std::uint32_t capacity = 256) {
        cg::add_display_for_tests({id, std::move(uuid), capacity, {}});
    }

    // A table a user might have set: a curve that is neither the calibration nor black.
    static std::vector<float> user_curve(std::uint32_t capacity) {
        std::vector<float> table = cg::identity_ramp_for_tests(capacity);
        for (float& sample : table)
            sample = sample * sample * 0.75f + 0.125f;
        return table;
    }

    static void load_table(cg::DisplayId id, const std::vector<float>& table) {
        const std::uint32_t n = static_cast<std::uint32_t>(table.size() / 3);
        ASSERT_EQ(cg::set_display_transfer_by_table(id, n, table.data(), table.data() + n,
                                                    table.data() + 2 * n),
                  cg::kCgSuccess);
    }

    static bool is_black(cg::DisplayId id) {
        std::vector<float> table = cg::current_gamma_for_tests(id);
        if (table.empty())
            return false;
        for (float sample : table)
            if (sample != 0.0f)
                return false;
        return true;
    }

    static std::vector<std::string> system_log() {
        return osapi::foundation::captured_system_log_for_tests();
    }
    static void clear_system_log() { osapi::foundation::set_system_log_capture_for_tests(true); }

    // The recorded calls of one kind.
    static std::vector<cg::DisplayCallRecord> calls_of(cg::DisplayCall kind) {
        std::vector<cg::DisplayCallRecord> found;
        for (auto& call : cg::display_calls_for_tests())
            if (call.call == kind)
                found.push_back(call);
        return found;
    }

    // Moves both clocks on and runs what the main queue has due.
    static void advance_ms(int ms) {
        osapi::clock::advance_clock_for_tests(std::chrono::milliseconds(ms));
        osapi::dispatch::drain_main_queue();
    }
};

}  // namespace korvel::privacy_test
