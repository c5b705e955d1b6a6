// Display changes while privacy mode is on: added displays blacked out, the blackout monitor's
// ticks and window, gamma that the system loads back, and the deferred shutdown when an added
// display cannot be made black. The main queue runs only when a test drains it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "src/privacy_mode/mac_privacy_mode_backend.h"
#include "tests/privacy_mode/macos/privacy_fixture.h"

namespace korvel::privacy_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Simulated displays are added, removed or changed, the reconfiguration callback is fired by hand,
// and the log, the recorded table reads and writes and the privacy state are compared with exact
// expectations. A display is added or removed before that is reported, because the callback looks
// at the display as it is then. advance_ms moves the fake clocks and drains the main queue, so a
// monitor tick runs at a moment the test picks. Log and call record accumulate, so they are
// cleared just before the step being measured.
constexpr const char* kPeriodEnded = "Blackout monitoring period ended";
constexpr const char* kRestored = "Gamma was restored by system, reapplying blackout";

class DisplayChanges : public PrivacyMachine {
  protected:
    // Privacy mode on over display 1, with a clean log and call record.
    void switch_on_over_display_1() {
        add_display(1, UUID_1);
        ASSERT_TRUE(MacSetPrivacyMode(true));
        clear_system_log();
        cg::clear_display_calls_for_tests();
    }

    // Steps of 200 ms until the monitor says its window is over; the elapsed milliseconds, or -1
    // when it is still running after `limit_ms`.
    int run_monitor_until_it_ends(int limit_ms) {
        // Time counts from the call, not from the start of the window: called 3000 ms into a
        // window that ends at 8000 ms, the loop returns 5000. The step equals the monitor's 200 ms
        // period, so each pass lets one tick run.
        for (int elapsed = 200; elapsed <= limit_ms; elapsed += 200) {
            advance_ms(200);
            auto log = system_log();
            // The log keeps growing, so an end line left from an earlier window would make the
            // first pass return 200.
            if (std::find(log.begin(), log.end(), kPeriodEnded) != log.end())
                return elapsed;
        }
        return -1;
    }
};

// The callback has to read and save the new display's table before it writes zeros, or switching
// off would bring back black.
TEST_F(DisplayChanges, AnAddedDisplayIsSavedBlackedOutAndWatchedForFiveSeconds) {
    switch_on_over_display_1();
    add_display(2, UUID_2);
    cg::fire_display_reconfiguration_for_tests(2, cg::kDisplayAddFlag);

    EXPECT_TRUE(is_black(2));
    auto state = privacy_state_for_tests();
    EXPECT_EQ(state.saved_gamma_tables[UUID_2], cg::identity_ramp_for_tests(256));
    EXPECT_TRUE(state.monitor_running);
    EXPECT_THAT(system_log(), ElementsAre("Display 2 added during privacy mode, applying blackout",
                                          "Starting blackout monitor: after new display added"));

    // One tick every 200 ms, each reading both displays, and none after the 25th at 5000 ms.
    for (int tick = 1; tick <= 25; ++tick) {
        cg::clear_display_calls_for_tests();
        advance_ms(200);
        // The tick that ends the window still reads both displays, so 2 is expected at tick 25 as
        // well.
        EXPECT_EQ(calls_of(cg::DisplayCall::ReadTable).size(), 2u) << "tick " << tick;
        const bool ended = privacy_state_for_tests().monitor_running == false;
        // Compared in both directions: ticks 1 to 24 (up to 4800 ms) must leave the monitor
        // running and tick 25 must stop it.
        EXPECT_EQ(ended, tick == 25) << "tick " << tick;
    }
    EXPECT_EQ(system_log().back(), kPeriodEnded);
    EXPECT_EQ(osapi::dispatch::main_queue_size_for_tests(), 0u);
    cg::clear_display_calls_for_tests();
    advance_ms(1000);
    EXPECT_THAT(cg::display_calls_for_tests(), IsEmpty());
}

// Saved tables are keyed by UUID, not by display ID, since a screen may come back under a
// different ID.
TEST_F(DisplayChanges, ADisplayBackUnderAKnownUuidIsBlackedOutWithoutANewRead) {
    add_display(1, UUID_1);
    add_display(2, UUID_2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    cg::remove_display_for_tests(2);
    cg::fire_display_reconfiguration_for_tests(2, cg::kDisplayRemoveFlag);
    EXPECT_TRUE(privacy_state_for_tests().saved_gamma_tables.contains(UUID_2));

    // The same screen comes back under another ID, showing its calibration again.
    add_display(3, UUID_2);
    cg::clear_display_calls_for_tests();
    clear_system_log();
    cg::fire_display_reconfiguration_for_tests(3, cg::kDisplayAddFlag);
    EXPECT_TRUE(is_black(3));
    // With a table already saved for the UUID, the callback goes straight to the write. Reading
    // again could replace the saved table with whatever the screen shows on its return.
    EXPECT_THAT(calls_of(cg::DisplayCall::ReadTable), IsEmpty());
    EXPECT_THAT(system_log(), ElementsAre("Display 3 added during privacy mode, applying blackout",
                                          "Starting blackout monitor: after new display added"));

    // Switching off writes the table saved when it was display 2 back to display 3.
    cg::clear_display_calls_for_tests();
    ASSERT_TRUE(MacSetPrivacyMode(false));
    auto writes = calls_of(cg::DisplayCall::WriteTable);
    // One write for display 1 and one for display 3; display 2 is gone and gets none.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].display, 3u);
}

// A change during the window moves its start instead of opening a second one: started at 0 ms and
// changed at 3000 ms, it ends at 8000 ms.
TEST_F(DisplayChanges, EveryChangeExtendsTheWindowToFiveSecondsAfterIt) {
    switch_on_over_display_1();
    // The mode is only reported here, not changed, so the screen stays black and the first 15
    // ticks have nothing to put back.
    cg::fire_display_reconfiguration_for_tests(1, cg::kDisplaySetModeFlag);
    EXPECT_THAT(system_log(),
                ElementsAre("Display 1 mode changed during privacy mode, reapplying blackout",
                            "Starting blackout monitor: after display mode change"));
    for (int i = 0; i < 15; ++i)
        advance_ms(200);
    // At 3000 ms, a second change: the running monitor takes the new start and queues nothing.
    const size_t queued = osapi::dispatch::main_queue_size_for_tests();
    // Here the simulated mode really changes, which puts the display's table off black for the
    // next tick to find.
    cg::change_display_mode_for_tests(1);
    cg::fire_display_reconfiguration_for_tests(1, cg::kDisplaySetModeFlag);
    EXPECT_EQ(osapi::dispatch::main_queue_size_for_tests(), queued);

    // Ticks go on until 8000 ms, the first of them putting the blackout back.
    EXPECT_EQ(run_monitor_until_it_ends(10000), 5000);
    EXPECT_TRUE(is_black(1));
    auto log = system_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), kRestored), 1);
    // The log was not cleared since the first change, so a count of 1 also rules out an end at
    // 5000 ms, where the first window would have closed.
    EXPECT_EQ(std::count(log.begin(), log.end(), kPeriodEnded), 1);
}

TEST_F(DisplayChanges, ARemovedDisplayStartsTheMonitor) {
    add_display(1, UUID_1);
    add_display(2, UUID_2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    clear_system_log();
    cg::remove_display_for_tests(2);
    cg::fire_display_reconfiguration_for_tests(2, cg::kDisplayRemoveFlag);
    EXPECT_THAT(system_log(), ElementsAre("Display 2 removed during privacy mode",
                                          "Starting blackout monitor: after display removal"));
    EXPECT_TRUE(privacy_state_for_tests().monitor_running);
}

// A reported change that must have no effect. The begin flag announces a change that has not taken
// place yet, so it outweighs an add or set-mode flag sent with it.
struct QuietCase {
    const char* name;
    bool privacy_on;
    cg::DisplayChangeFlags flags;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const QuietCase& c, std::ostream* out) {
    *out << c.name;
}

class QuietDisplayChange : public DisplayChanges,
                           public ::testing::WithParamInterface<QuietCase> {};

// With privacy mode on, display 2 is off black when the change is reported, so a callback that
// acted would have something to read or write and would show in the record.
TEST_P(QuietDisplayChange, ChangesAndLogsNothing) {
    add_display(1, UUID_1);
    add_display(2, UUID_2);
    if (GetParam().privacy_on) {
        ASSERT_TRUE(MacSetPrivacyMode(true));
        // Display 2 shows its calibration again, as a display just plugged in would.
        cg::restore_gamma_by_system_for_tests(2);
    }
    clear_system_log();
    cg::clear_display_calls_for_tests();
    cg::fire_display_reconfiguration_for_tests(2, GetParam().flags);
    EXPECT_THAT(system_log(), IsEmpty());
    EXPECT_THAT(cg::display_calls_for_tests(), IsEmpty());
    // Switching on starts no monitor of its own, so a queued item or a running monitor could only
    // come from the reported change.
    EXPECT_EQ(osapi::dispatch::main_queue_size_for_tests(), 0u);
    EXPECT_FALSE(privacy_state_for_tests().monitor_running);
}

// Add, remove and set-mode each start the monitor in the tests above, where privacy mode is on and
// the begin flag is absent. Here one of those two conditions is reversed; MovedOnly meets both and
// still does nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuietDisplayChange,
    ::testing::Values(QuietCase{"BeginOnly", true, cg::kDisplayBeginConfigurationFlag},
                      QuietCase{"BeginWithAdd", true,
                                cg::kDisplayBeginConfigurationFlag | cg::kDisplayAddFlag},
                      QuietCase{"BeginWithSetMode", true,
                                cg::kDisplayBeginConfigurationFlag | cg::kDisplaySetModeFlag},
                      QuietCase{"MovedOnly", true, cg::kDisplayMovedFlag},
                      QuietCase{"AddWhileOff", false, cg::kDisplayAddFlag},
                      QuietCase{"RemoveWhileOff", false, cg::kDisplayRemoveFlag},
                      QuietCase{"SetModeWhileOff", false, cg::kDisplaySetModeFlag}),
    [](const auto& info) { return std::string(info.param.name); });

// The monitor checks all displays, whichever one started it: the change is reported for display 1
// and the table comes back on display 2.
TEST_F(DisplayChanges, GammaRestoredBySystemIsBlackedOutAgainOnEveryDisplayAtTheNextTick) {
    add_display(1, UUID_1);
    add_display(2, UUID_2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    cg::fire_display_reconfiguration_for_tests(1, cg::kDisplaySetModeFlag);
    for (int i = 0; i < 5; ++i)
        advance_ms(200);
    clear_system_log();
    cg::clear_display_calls_for_tests();

    // No callback is fired for this load, so the next tick is what finds it.
    cg::restore_gamma_by_system_for_tests(2);
    advance_ms(200);
    EXPECT_THAT(system_log(), ElementsAre(kRestored));
    auto writes = calls_of(cg::DisplayCall::WriteTable);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].display, 1u);  // still black, written all the same
    EXPECT_EQ(writes[1].display, 2u);
    EXPECT_TRUE(is_black(2));
}

// One sample value and whether a tick must take it for gamma loaded by the system. The comparison
// is strict: 0.01f itself still counts as black.
struct ThresholdCase {
    const char* name;
    float sample;
    bool reapplied;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const ThresholdCase& c, std::ostream* out) {
    *out << c.name;
}

class RestoredGammaThreshold : public DisplayChanges,
                               public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(RestoredGammaThreshold, OnlySamplesAboveOneHundredthCount) {
    switch_on_over_display_1();
    // Reported only to start the monitor; without it no tick would look at the table.
    cg::fire_display_reconfiguration_for_tests(1, cg::kDisplaySetModeFlag);
    // The system loads a dim table; only the last sample of blue is off black.
    std::vector<float> table(768, 0.0f);
    // The 768 samples are three runs of 256, red, green and blue, so this is index 767. A check
    // that stopped early or skipped blue would miss it.
    table.back() = GetParam().sample;
    load_table(1, table);
    clear_system_log();
    advance_ms(200);
    auto log = system_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), kRestored), GetParam().reapplied ? 1 : 0);
    // is_black accepts nothing but exact zeros, so a table left at 0.01f is not black here,
    // although the monitor lets it pass.
    EXPECT_EQ(is_black(1), GetParam().reapplied);
}

// std::nextafter gives the closest float above 0.01f, so the first two cases pin the limit between
// neighbouring values: a >= comparison would fail the first.
INSTANTIATE_TEST_SUITE_P(Cases, RestoredGammaThreshold,
                         ::testing::Values(ThresholdCase{"ExactlyOneHundredth", 0.01f, false},
                                           ThresholdCase{"JustAbove", std::nextafter(0.01f, 1.0f),
                                                         true},
                                           ThresholdCase{"Full", 1.0f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Switching off clears the running flag at once but leaves the queued tick in place. That tick
// must notice that privacy mode is off and stop without a log line, a display call or a follower.
TEST_F(DisplayChanges, AMonitorTickAfterSwitchOffEndsQuietly) {
    switch_on_over_display_1();
    cg::fire_display_reconfiguration_for_tests(1, cg::kDisplaySetModeFlag);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    EXPECT_FALSE(privacy_state_for_tests().monitor_running);
    clear_system_log();
    cg::clear_display_calls_for_tests();
    advance_ms(200);
    EXPECT_THAT(system_log(), IsEmpty());
    EXPECT_THAT(cg::display_calls_for_tests(), IsEmpty());
    EXPECT_EQ(osapi::dispatch::main_queue_size_for_tests(), 0u);
}

// A tick still queued at switch-off must not run beside the chain of the next switch-on.
TEST_F(DisplayChanges, OneMonitorChainAfterSwitchingOffAndOnWithinATick) {
    switch_on_over_display_1();
    cg::fire_display_reconfiguration_for_tests(1, cg::kDisplaySetModeFlag);
    // The first chain's tick is due at 200 ms. Privacy mode goes off and on at 100 ms, so that
    // tick is still queued when the second chain starts, with its own tick due at 300 ms.
    advance_ms(100);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    cg::fire_display_reconfiguration_for_tests(1, cg::kDisplaySetModeFlag);
    clear_system_log();

    // One read of the one display per 200 ms step, whichever tick was queued first.
    for (int step = 1; step <= 25; ++step) {
        // The first step moves from 100 to 300 ms and makes both ticks due; two live chains would
        // read the display twice. The 25th step ends at 5100 ms, which is 5000 ms after the second
        // change.
        cg::clear_display_calls_for_tests();
        advance_ms(200);
        EXPECT_EQ(calls_of(cg::DisplayCall::ReadTable).size(), 1u) << "step " << step;
    }
    auto log = system_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), kPeriodEnded), 1) << ::testing::PrintToString(log);
    EXPECT_FALSE(privacy_state_for_tests().monitor_running);
    EXPECT_EQ(osapi::dispatch::main_queue_size_for_tests(), 0u);
}

// An added display that cannot be blacked out ends privacy mode for all, from the main queue.
struct ShutdownCase {
    const char* name;
    // Without a value the UUID lookup fails, and there is no key to save a table under.
    std::optional<std::string> uuid;
    std::uint32_t capacity;
    cg::CgError read_error;
    cg::CgError write_error;
    std::vector<std::string> lines;  // between the first line and the request
    std::string reason;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const ShutdownCase& c, std::ostream* out) {
    *out << c.name;
}

class AddedDisplayShutdown : public DisplayChanges,
                             public ::testing::WithParamInterface<ShutdownCase> {};

// The callback only requests the shutdown and returns; the teardown waits for the main queue.
// Since the teardown also unregisters the callback, that does not happen while the callback is
// running.
TEST_P(AddedDisplayShutdown, IsRequestedOnceAndRunsFromTheMainQueue) {
    const ShutdownCase& c = GetParam();
    switch_on_over_display_1();
    add_display(2, c.uuid, c.capacity);
    cg::set_gamma_read_error_for_tests(2, c.read_error);
    cg::set_gamma_write_error_for_tests(2, c.write_error);
    cg::fire_display_reconfiguration_for_tests(2, cg::kDisplayAddFlag);
    std::vector<std::string> expected{"Display 2 added during privacy mode, applying blackout"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("Privacy mode shutdown requested: " + c.reason);
    EXPECT_EQ(system_log(), expected);
    // Nothing is undone before the queue runs.
    EXPECT_TRUE(privacy_state_for_tests().privacy_active);
    EXPECT_TRUE(is_black(1));
    // Only the shutdown item: a display that failed starts no monitor, so no tick is queued beside
    // it.
    EXPECT_EQ(osapi::dispatch::main_queue_size_for_tests(), 1u);

    clear_system_log();
    // Writes to display 2 work again before the queue runs, so the exact log below is that of a
    // shutdown without a failed write.
    cg::set_gamma_write_error_for_tests(2, cg::kCgSuccess);
    osapi::dispatch::drain_main_queue();
    EXPECT_THAT(system_log(), ElementsAre("Executing deferred privacy mode shutdown"));
    auto state = privacy_state_for_tests();
    EXPECT_FALSE(state.privacy_active);
    EXPECT_FALSE(state.shutdown_pending);
    EXPECT_FALSE(state.has_event_tap);
    EXPECT_EQ(cg::current_gamma_for_tests(1), cg::identity_ramp_for_tests(256));
    EXPECT_EQ(cg::reconfiguration_callback_count_for_tests(), 0u);
}

// Each case breaks one step, in the order the callback takes them: UUID, capacity, read, write.
// The steps before it succeed, so the log shows where the callback stopped. FailedWrite expects
// two lines because the routine that writes the table logs the error and the callback logs the
// exit.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddedDisplayShutdown,
    ::testing::Values(
        ShutdownCase{"NoUuid",
                     std::nullopt,
                     256,
                     cg::kCgSuccess,
                     cg::kCgSuccess,
                     {"Failed to get UUID for newly added display 2, exiting privacy mode"},
                     "Failed to get UUID for newly added display"},
        ShutdownCase{"ZeroCapacity",
                     UUID_2,
                     0,
                     cg::kCgSuccess,
                     cg::kCgSuccess,
                     {"DisplayReconfigurationCallback: Display 2 (UUID: " + UUID_2 +
                      ") has zero gamma table capacity, exiting privacy mode"},
                     "Newly added display has zero gamma table capacity"},
        ShutdownCase{"UnreadableTable",
                     UUID_2,
                     256,
                     cg::kCgFailure,
                     cg::kCgSuccess,
                     {"DisplayReconfigurationCallback: Failed to get gamma table for display 2 "
                      "(UUID: " +
                      UUID_2 + "), exiting privacy mode"},
                     "Failed to get gamma table for newly added display"},
        ShutdownCase{"FailedWrite",
                     UUID_2,
                     256,
                     cg::kCgSuccess,
                     cg::kCgFailure,
                     {"ApplyBlackoutToDisplay: Failed to set gamma for display 2 (error 1000)",
                      "DisplayReconfigurationCallback: Failed to blackout display 2 (UUID: " +
                          UUID_2 + "), exiting privacy mode"},
                     "Failed to blackout newly added display"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pending shutdown absorbs later ones: display 3 still logs its own error, but neither a second
// request line nor a second queue item follows.
TEST_F(DisplayChanges, TwoFailingDisplaysQueueOneShutdownThatLeavesTheOwner) {
    add_display(1, UUID_1);
    libkorvel::privacy_mode::MacPrivacyModeBackend backend("privacy_mode_impl_macos");
    ASSERT_TRUE(backend.enable_for(5).ok());
    clear_system_log();

    add_display(2, UUID_2, 0);
    add_display(3, UUID_3, 0);
    cg::fire_display_reconfiguration_for_tests(2, cg::kDisplayAddFlag);
    cg::fire_display_reconfiguration_for_tests(3, cg::kDisplayAddFlag);
    const std::string zero = ") has zero gamma table capacity, exiting privacy mode";
    EXPECT_THAT(system_log(),
                ElementsAre("Display 2 added during privacy mode, applying blackout",
                            "DisplayReconfigurationCallback: Display 2 (UUID: " + UUID_2 + zero,
                            "Privacy mode shutdown requested: Newly added display has zero gamma "
                            "table capacity",
                            "Display 3 added during privacy mode, applying blackout",
                            "DisplayReconfigurationCallback: Display 3 (UUID: " + UUID_3 + zero));
    EXPECT_EQ(osapi::dispatch::main_queue_size_for_tests(), 1u);

    osapi::dispatch::drain_main_queue();
    EXPECT_FALSE(privacy_state_for_tests().privacy_active);
    EXPECT_EQ(cg::current_gamma_for_tests(1), cg::identity_ramp_for_tests(256));
    // The backend was not told; its owner is unchanged.
    EXPECT_EQ(backend.owner_conn_id(), 5);

    // The owner asking again gets privacy mode back, not a true over visible displays.
    cg::remove_display_for_tests(2);
    cg::remove_display_for_tests(3);
    // The backend still holds 5 as owner while privacy mode is off, so matching the owner is not
    // enough to answer true; privacy mode really has to be switched on again.
    auto again = backend.enable_for(5);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.value());
    EXPECT_TRUE(privacy_state_for_tests().privacy_active);
    EXPECT_TRUE(is_black(1));
    EXPECT_EQ(backend.owner_conn_id(), 5);
}

// Switching off withdraws the pending shutdown but not the queued item, so the item has to check
// for itself when it runs. If it shut down regardless, it would end the newer session.
TEST_F(DisplayChanges, SwitchingOffBeforeTheQueuedShutdownRunsLeavesItNothingToDo) {
    switch_on_over_display_1();
    add_display(2, std::nullopt);
    cg::fire_display_reconfiguration_for_tests(2, cg::kDisplayAddFlag);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    cg::remove_display_for_tests(2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    clear_system_log();
    osapi::dispatch::drain_main_queue();
    // The item finds no shutdown pending: privacy mode, switched on again, stays on.
    EXPECT_THAT(system_log(), IsEmpty());
    EXPECT_TRUE(privacy_state_for_tests().privacy_active);
}

}  // namespace
}  // namespace korvel::privacy_test
