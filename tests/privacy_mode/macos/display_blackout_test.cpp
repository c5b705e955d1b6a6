// Switching privacy mode on and off against in-memory displays: what is saved, written, logged
// and installed, and how a switch-on that fails half-way puts everything back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/privacy_mode/macos/privacy_fixture.h"

namespace korvel::privacy_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DisplayBlackout : public PrivacyMachine {};

// One full round trip: save, blacken, install the tap and the display callback, then undo all of
// it, with a repeated call in each direction that must do nothing.
TEST_F(DisplayBlackout, TwoDisplaysGoBlackAndComeBackExactly) {
    add_display(1, UUID_1);
    add_display(2, UUID_2);
    // Display 1 shows a table of the user's own, which the switch-off must write back as it was.
    const std::vector<float> curve = user_curve(256);
    load_table(1, curve);
    const std::vector<float> ramp = cg::identity_ramp_for_tests(256);
    // Taken first because the checks look at the growth of the count, not at its absolute value.
    const uint64_t colorsync_before = osapi::colorsync::restore_count_for_tests();

    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(is_black(1));
    EXPECT_TRUE(is_black(2));
    // A snapshot by value: it does not follow later switches and is fetched again after the
    // switch-off.
    auto state = privacy_state_for_tests();
    EXPECT_TRUE(state.privacy_active);
    ASSERT_EQ(state.saved_gamma_tables.size(), 2u);
    EXPECT_EQ(state.saved_gamma_tables[UUID_1], curve);
    EXPECT_EQ(state.saved_gamma_tables[UUID_2], ramp);
    // 768 values are 256 entries for each of the red, green and blue channels.
    EXPECT_EQ(state.saved_gamma_tables[UUID_2].size(), 768u);
    auto taps = cg::event_taps_for_tests();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].mask, 0x0E400CFEu);
    // At the HID location and the head of the list, the tap sees events as they enter the window
    // server, ahead of the taps already there.
    EXPECT_EQ(taps[0].location, cg::EventTapLocation::Hid);
    EXPECT_EQ(taps[0].placement, cg::EventTapPlacement::HeadInsert);
    // A default tap may change or drop events, which a listen-only one cannot; blocking input
    // depends on that.
    EXPECT_EQ(taps[0].options, cg::EventTapOptions::Default);
    EXPECT_TRUE(taps[0].enabled);
    EXPECT_TRUE(taps[0].in_main_run_loop);
    EXPECT_EQ(cg::reconfiguration_callback_count_for_tests(), 1u);
    EXPECT_THAT(system_log(), IsEmpty());

    // From here the record holds only the repeated call. If that call saved the tables again, it
    // would take black for the user's own curve.
    cg::clear_display_calls_for_tests();
    EXPECT_TRUE(MacSetPrivacyMode(true));
    EXPECT_THAT(cg::display_calls_for_tests(), IsEmpty());
    EXPECT_EQ(cg::event_taps_for_tests().size(), 1u);

    ASSERT_TRUE(MacSetPrivacyMode(false));
    // Each saved table is written back bit for bit, then ColorSync puts the calibration back.
    auto writes = calls_of(cg::DisplayCall::WriteTable);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].display, 1u);
    EXPECT_EQ(writes[0].table, curve);
    EXPECT_EQ(writes[1].display, 2u);
    EXPECT_EQ(writes[1].table, ramp);
    // ColorSync is asked once for the whole switch-off, not once per display.
    EXPECT_EQ(osapi::colorsync::restore_count_for_tests(), colorsync_before + 1);
    EXPECT_EQ(cg::current_gamma_for_tests(2), ramp);
    EXPECT_THAT(cg::event_taps_for_tests(), IsEmpty());
    EXPECT_EQ(cg::reconfiguration_callback_count_for_tests(), 0u);
    state = privacy_state_for_tests();
    EXPECT_FALSE(state.privacy_active);
    EXPECT_FALSE(state.has_event_tap);
    EXPECT_THAT(state.saved_gamma_tables, IsEmpty());
    // The tap's port and source are gone with it, and no UUID or string object stayed behind.
    EXPECT_EQ(cf::live_objects_for_tests(), cf::LiveObjects{});
    EXPECT_EQ(cf::main_run_loop_source_count_for_tests(), 0u);

    // The mode is already off, so the next call must neither write tables nor ask ColorSync again.
    cg::clear_display_calls_for_tests();
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_THAT(cg::display_calls_for_tests(), IsEmpty());
    EXPECT_EQ(osapi::colorsync::restore_count_for_tests(), colorsync_before + 1);
    EXPECT_THAT(system_log(), IsEmpty());
}

// An empty display list is valid: the switch succeeds although there is nothing to blacken, unlike
// a list that cannot be read, which refuses the switch-on.
TEST_F(DisplayBlackout, WithoutDisplaysTheTapAloneIsInstalled) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto state = privacy_state_for_tests();
    EXPECT_TRUE(state.privacy_active);
    EXPECT_TRUE(state.has_event_tap);
    EXPECT_THAT(state.saved_gamma_tables, IsEmpty());
    EXPECT_EQ(cg::event_taps_for_tests().size(), 1u);
}

TEST_F(DisplayBlackout, ARefusedTapLeavesEverythingOff) {
    add_display(1, UUID_1);
    cg::set_event_tap_creation_fails_for_tests(true);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_THAT(system_log(),
                ElementsAre("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not "
                            "enabled."));
    // No display call is recorded at all, so the tap is tried before the displays are touched.
    EXPECT_THAT(cg::display_calls_for_tests(), IsEmpty());
    EXPECT_FALSE(privacy_state_for_tests().privacy_active);
    EXPECT_EQ(cg::current_gamma_for_tests(1), cg::identity_ramp_for_tests(256));
}

TEST_F(DisplayBlackout, AFailedWriteOnTheSecondDisplayUndoesTheFirst) {
    add_display(1, UUID_1);
    add_display(2, UUID_2);
    // The error stays in force during the undo as well, so display 2 fails twice: once when
    // blackened and once when restored, which is what brings in the ColorSync fallback.
    cg::set_gamma_write_error_for_tests(2, cg::kCgFailure);
    const uint64_t colorsync_before = osapi::colorsync::restore_count_for_tests();

    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_THAT(system_log(),
                ElementsAre("MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: " +
                                UUID_2 + ", error: 1000)",
                            "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
                            "Failed to restore gamma for display (ID: 2, UUID: " + UUID_2 +
                                ", error: 1000)",
                            "Some displays failed to restore gamma during cleanup, using "
                            "CGDisplayRestoreColorSyncSettings as fallback"));
    // Display 1 was black for a moment and has its own table again.
    auto writes = calls_of(cg::DisplayCall::WriteTable);
    // The first two writes are the blackout of display 1 and the refused one of display 2, so the
    // undo begins at index 2. The number is a lower bound because the restore of display 2 is
    // tried too.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[2].display, 1u);
    EXPECT_EQ(writes[2].table, cg::identity_ramp_for_tests(256));
    EXPECT_EQ(cg::current_gamma_for_tests(1), cg::identity_ramp_for_tests(256));
    EXPECT_EQ(osapi::colorsync::restore_count_for_tests(), colorsync_before + 1);
    EXPECT_THAT(cg::event_taps_for_tests(), IsEmpty());
    EXPECT_EQ(cg::reconfiguration_callback_count_for_tests(), 0u);
    auto state = privacy_state_for_tests();
    EXPECT_FALSE(state.privacy_active);
    EXPECT_THAT(state.saved_gamma_tables, IsEmpty());
}

// Saved tables are kept under the display's UUID, so a display without one has no key to be
// restored by. Display 1 must not be left black because of it.
TEST_F(DisplayBlackout, ADisplayWithoutUuidRefusesTheWholeSwitch) {
    add_display(1, UUID_1);
    add_display(2, std::nullopt);
    const uint64_t colorsync_before = osapi::colorsync::restore_count_for_tests();

    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_THAT(system_log(), ElementsAre("MacSetPrivacyMode: Failed to get UUID for display 2, "
                                          "privacy mode requires all displays"));
    EXPECT_EQ(cg::current_gamma_for_tests(1), cg::identity_ramp_for_tests(256));
    // Every table came back, so the quiet fallback had nothing to do.
    EXPECT_EQ(osapi::colorsync::restore_count_for_tests(), colorsync_before);
    EXPECT_THAT(cg::event_taps_for_tests(), IsEmpty());
    EXPECT_FALSE(privacy_state_for_tests().privacy_active);
}

// Display 1 cannot be blacked out for a reason of its own; it is logged and left visible, and
// privacy mode still goes on over display 2.
struct VisibleDisplayCase {
    const char* name;
    // Gamma table capacity given to display 1; with 0 there is no table to save or blacken.
    std::uint32_t capacity;
    cg::CgError read_error;
    std::string line;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const VisibleDisplayCase& c, std::ostream* out) {
    *out << c.name;
}

class DisplayLeftVisible : public PrivacyMachine,
                           public ::testing::WithParamInterface<VisibleDisplayCase> {};

TEST_P(DisplayLeftVisible, IsLoggedAndNotCounted) {
    // Each case has one reason only: zero capacity comes with a working read, and the failing read
    // comes with a capacity of 256.
    add_display(1, UUID_1, GetParam().capacity);
    add_display(2, UUID_2);
    cg::set_gamma_read_error_for_tests(1, GetParam().read_error);

    EXPECT_TRUE(MacSetPrivacyMode(true));
    EXPECT_THAT(system_log(), ElementsAre(GetParam().line));
    EXPECT_FALSE(is_black(1));
    EXPECT_TRUE(is_black(2));
    auto state = privacy_state_for_tests();
    EXPECT_TRUE(state.privacy_active);
    // A display that was not blackened has no saved table, so the switch-off has nothing to write
    // back to it.
    EXPECT_FALSE(state.saved_gamma_tables.contains(UUID_1));
    EXPECT_TRUE(state.saved_gamma_tables.contains(UUID_2));
    // Display 1 must not be written even for a moment, not just end up visible.
    for (auto& write : calls_of(cg::DisplayCall::WriteTable))
        EXPECT_EQ(write.display, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayLeftVisible,
    ::testing::Values(VisibleDisplayCase{"ZeroCapacity", 0, cg::kCgSuccess,
                                         "MacSetPrivacyMode: Display 1 (UUID: " + UUID_1 +
                                             ") has zero gamma table capacity, not supported"},
                      VisibleDisplayCase{"UnreadableTable", 256, cg::kCgFailure,
                                         "MacSetPrivacyMode: Failed to get gamma table for "
                                         "display 1 (UUID: " +
                                             UUID_1 + ")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayBlackout, ADisplayUnpluggedWhileOnIsSkippedAtRestore) {
    add_display(1, UUID_1);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // The saved table for display 1 now has no display to go to. That counts as skipped, not as a
    // failure, so the switch-off still returns true and asks ColorSync.
    cg::remove_display_for_tests(1);
    const uint64_t colorsync_before = osapi::colorsync::restore_count_for_tests();

    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_THAT(system_log(), ElementsAre("Display with UUID " + UUID_1 +
                                          " no longer online, skipping gamma restore"));
    EXPECT_EQ(osapi::colorsync::restore_count_for_tests(), colorsync_before + 1);
}

TEST_F(DisplayBlackout, AFailedRestoreAtSwitchOffIsReportedButLeavesItOff) {
    add_display(1, UUID_1);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    cg::set_gamma_write_error_for_tests(1, cg::kCgIllegalArgument);

    // The return value reports the failed restore, not the mode: the tap is gone and the mode
    // counts as off all the same.
    EXPECT_FALSE(MacSetPrivacyMode(false));
    EXPECT_THAT(system_log(), ElementsAre("Failed to restore gamma for display (ID: 1, UUID: " +
                                          UUID_1 + ", error: 1001)"));
    EXPECT_FALSE(privacy_state_for_tests().privacy_active);
    EXPECT_THAT(cg::event_taps_for_tests(), IsEmpty());
}

// A display list that cannot be read is no proof that no display is online.
TEST_F(DisplayBlackout, AFailedDisplayQueryRefusesTheSwitchOn) {
    add_display(1, UUID_1);
    // The query fails although display 1 is online. Treating the failure as an empty list would
    // report success over a visible screen.
    cg::set_display_list_error_for_tests(cg::kCgFailure);

    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_THAT(system_log(), ElementsAre("MacSetPrivacyMode: Failed to get the online display "
                                          "list, privacy mode requires all displays"));
    EXPECT_FALSE(privacy_state_for_tests().privacy_active);
    EXPECT_THAT(cg::event_taps_for_tests(), IsEmpty());
    EXPECT_EQ(cg::reconfiguration_callback_count_for_tests(), 0u);
    EXPECT_THAT(calls_of(cg::DisplayCall::WriteTable), IsEmpty());
}

// While the list cannot be read at switch-off, the saved tables wait for a later restore instead
// of being reported as displays gone and forgotten.
TEST_F(DisplayBlackout, AFailedDisplayQueryAtSwitchOffKeepsTheSavedTables) {
    add_display(1, UUID_1);
    const std::vector<float> curve = user_curve(256);
    load_table(1, curve);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // Fails only from the switch-off on, when display 1 is black and its curve is already saved.
    cg::set_display_list_error_for_tests(cg::kCgFailure);

    EXPECT_FALSE(MacSetPrivacyMode(false));
    EXPECT_THAT(system_log(),
                ElementsAre("Failed to get the online display list, keeping 1 saved gamma tables"));
    auto state = privacy_state_for_tests();
    // Off and still holding a table: the saved tables can outlive the mode, because nothing has
    // been written back to the display yet.
    EXPECT_FALSE(state.privacy_active);
    ASSERT_EQ(state.saved_gamma_tables.size(), 1u);
    EXPECT_EQ(state.saved_gamma_tables[UUID_1], curve);

    // Once the list answers again, the next round trip puts the user's table back, not black.
    cg::set_display_list_error_for_tests(cg::kCgSuccess);
    // Display 1 is still black at this point, so the switch-on must keep the saved curve and not
    // replace it with the table now showing.
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(is_black(1));
    cg::clear_display_calls_for_tests();
    ASSERT_TRUE(MacSetPrivacyMode(false));
    auto writes = calls_of(cg::DisplayCall::WriteTable);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].table, curve);
    EXPECT_THAT(privacy_state_for_tests().saved_gamma_tables, IsEmpty());
}

TEST_F(DisplayBlackout, UuidTextIsCoreFoundationsUpperCaseForm) {
    // Three kinds of display ID are asked for: 7 has a UUID, 8 is online without one, and 9 was
    // never added. The last two both give an empty string.
    add_display(7, "0a1b2c3d-e5f6-4789-abcd-ef0123456789");
    add_display(8, std::nullopt);
    EXPECT_EQ(libkorvel::privacy_mode::macos::GetDisplayUUIDString(7),
              "0A1B2C3D-E5F6-4789-ABCD-EF0123456789");
    EXPECT_EQ(libkorvel::privacy_mode::macos::GetDisplayUUIDString(8), "");
    EXPECT_EQ(libkorvel::privacy_mode::macos::GetDisplayUUIDString(9), "");
    // The UUID and string objects made on the way are released, on the empty paths too.
    EXPECT_EQ(cf::live_objects_for_tests(), cf::LiveObjects{});
}

TEST_F(DisplayBlackout, ACallerOffTheMainThreadHasTheSwitchCarriedThere) {
    add_display(1, UUID_1);
    // Written by the other thread and read only after the join, which orders the two accesses.
    bool result = false;
    std::thread caller([&] { result = MacSetPrivacyMode(true); });
    // The main thread services the queue until the carried call has run.
    while (!privacy_state_for_tests().privacy_active)
        osapi::dispatch::drain_main_queue();
    // Joining before the loop would deadlock: the caller waits for the main thread to run its
    // call, and the main thread would wait for the caller.
    caller.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(is_black(1));
    EXPECT_TRUE(privacy_state_for_tests().has_event_tap);
}

}  // namespace
}  // namespace korvel::privacy_test
