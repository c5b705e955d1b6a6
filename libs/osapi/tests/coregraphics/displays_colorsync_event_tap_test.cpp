// The display, ColorSync, CoreFoundation and event-tap stand-ins behave as the platform does where
// privacy mode relies on it: tables read with a capacity, UUID texts that do not fit a buffer,
// and taps that run only while enabled, scheduled in the main run loop and asked for the type.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osapi/src/colorsync/colorsync.h"
#include "osapi/src/corefoundation/corefoundation.h"
#include "osapi/src/coregraphics/displays.h"
#include "osapi/src/coregraphics/event_tap.h"

namespace osapi {
namespace {

namespace cg = coregraphics;
namespace cf = corefoundation;

class StandIns : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        cg::reset_displays_for_tests();
        cg::reset_event_taps_for_tests();
        cg::reset_events_for_tests();
        cf::reset_main_run_loop_for_tests();
    }
};

TEST_F(StandIns, TableReadsStopAtTheCapacityGiven) {
    cg::add_display_for_tests({4, "00000000-0000-0000-0000-000000000004", 8, {}});
    std::vector<float> r(3), g(3), b(3);
    std::uint32_t n = 99;
    ASSERT_EQ(cg::get_display_transfer_by_table(4, 3, r.data(), g.data(), b.data(), &n),
              cg::kCgSuccess);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(r[2], 2.0f / 7.0f);
    EXPECT_EQ(cg::get_display_transfer_by_table(5, 3, r.data(), g.data(), b.data(), &n),
              cg::kCgIllegalArgument);
    EXPECT_EQ(cg::display_gamma_table_capacity(5), 0u);
}

TEST_F(StandIns, ColorSyncPutsTheCalibrationBack) {
    cg::add_display_for_tests({1, std::nullopt, 4, {}});
    const std::vector<float> zeros(4, 0.0f);
    ASSERT_EQ(cg::set_display_transfer_by_table(1, 4, zeros.data(), zeros.data(), zeros.data()),
              cg::kCgSuccess);
    colorsync::display_restore_colorsync_settings();
    EXPECT_EQ(cg::current_gamma_for_tests(1), cg::identity_ramp_for_tests(4));
    EXPECT_FALSE(colorsync::display_create_uuid_from_display_id(1));
}

TEST_F(StandIns, StringConversionNeedsRoomForTheTerminator) {
    cf::String text = cf::string_create_with_text("abcd");
    char buffer[5];
    EXPECT_FALSE(cf::string_get_cstring(text, buffer, 4, cf::StringEncoding::Utf8));
    ASSERT_TRUE(cf::string_get_cstring(text, buffer, 5, cf::StringEncoding::Utf8));
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_FALSE(cf::string_get_cstring(cf::String{}, buffer, 5, cf::StringEncoding::Utf8));
}

cg::Event drop_everything(cg::EventTapProxy, cg::EventType, const cg::Event&, void*) {
    return {};
}

TEST_F(StandIns, ATapRunsOnlyEnabledScheduledAndForItsTypes) {
    cg::EventSource hardware = cg::create_event_source(cg::EventSourceState::HidSystem);
    const cg::Event key = cg::create_keyboard_event(hardware, 0, true);
    const cg::Event move = cg::create_mouse_event(hardware, cg::EventType::MouseMoved, {},
                                                  cg::MouseButtonNumber::Left);
    {
        cf::MachPort tap = cg::event_tap_create(
            cg::EventTapLocation::Hid, cg::EventTapPlacement::HeadInsert,
            cg::EventTapOptions::Default, cg::event_mask_bit(cg::EventType::KeyDown),
            drop_everything, nullptr);
        ASSERT_TRUE(tap);
        cf::RunLoopSource source = cf::mach_port_create_run_loop_source(tap, 0);
        cg::event_tap_enable(tap, true);
        EXPECT_TRUE(cg::deliver_hardware_event_for_tests(key)) << "not in a run loop yet";

        cf::run_loop_add_source(cf::run_loop_get_main(), source, cf::RunLoopMode::Common);
        EXPECT_FALSE(cg::deliver_hardware_event_for_tests(key));
        EXPECT_TRUE(cg::deliver_hardware_event_for_tests(move)) << "outside the mask";

        cg::event_tap_enable(tap, false);
        EXPECT_TRUE(cg::deliver_hardware_event_for_tests(key));
        cg::event_tap_enable(tap, true);
        cf::run_loop_remove_source(cf::run_loop_get_main(), source, cf::RunLoopMode::Common);
        EXPECT_TRUE(cg::deliver_hardware_event_for_tests(key));
    }
    // Released, the tap is gone with its port.
    EXPECT_TRUE(cg::event_taps_for_tests().empty());
    EXPECT_EQ(cf::live_objects_for_tests().mach_ports, 0);

    cg::set_event_tap_creation_fails_for_tests(true);
    EXPECT_FALSE(cg::event_tap_create(cg::EventTapLocation::Hid, cg::EventTapPlacement::HeadInsert,
                                      cg::EventTapOptions::Default, ~cg::EventMask{0},
                                      drop_everything, nullptr));
}

}  // namespace
}  // namespace osapi
