// The table of held keys, their release after the time limit or at exit, and the key-up events
// that the main queue posts for them.

#include "src/server/input_service/held_keys.h"

#include <gtest/gtest.h>

#include "movra/src/macos/injected_event_marker.h"
#include "movra/src/macos/input_simulator.h"
#include "osapi/src/clock/clock.h"
#include "osapi/src/coregraphics/events.h"
#include "osapi/src/dispatch/main_queue.h"
#include "testsupport/log_capture.h"

namespace libkorvel::server::input_service {
namespace {

namespace cg = ::osapi::coregraphics;
namespace clk = ::osapi::clock;
namespace dispatch = ::osapi::dispatch;
using korvel::testing::LogCapture;
using namespace std::chrono_literals;

class HeldKeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clk::set_fake_clock_for_tests();
        dispatch::clear_main_queue_for_tests();
        reset_held_keys_for_tests();
        cg::reset_events_for_tests();
        // Made once per process, the shared simulator keeps its event source.
        (void)::movra::macos::macos_impl::shared_input_simulator();
        baseline = cg::live_objects_for_tests();
        log.clear();
    }
    void TearDown() override {
        dispatch::set_main_queue_waker({});
        dispatch::clear_main_queue_for_tests();
        reset_held_keys_for_tests();
        cg::reset_events_for_tests();
        clk::set_real_clock_for_tests();
        EXPECT_EQ(cg::live_objects_for_tests(), baseline) << "an event was not released";
    }
    // Records the key as held down, `ago` before now.
    void hold(const HeldKey& key, std::chrono::milliseconds ago) {
        clk::advance_clock_for_tests(-ago);
        record_key_state(key, true);
        clk::advance_clock_for_tests(ago);
    }
    std::vector<std::string> release_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : log.records()) {
            if (r.message.starts_with("Fixed "))
                lines.push_back(r.message);
        }
        return lines;
    }

    LogCapture log;
    cg::LiveObjects baseline;
};

TEST_F(HeldKeysTest, AtExitWithNothingHeldOnlyTheLineOnce) {
    fix_key_down_timeout_at_exit();
    fix_key_down_timeout_at_exit();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"fix_key_down_timeout_at_exit"});
    const auto records = log.records();
    EXPECT_EQ(records[0].level, qel_common::log::Level::Info);
    EXPECT_EQ(records[0].target, "libkorvel::server::input_service");
    EXPECT_EQ(dispatch::main_queue_size_for_tests(), 0u);
}

TEST_F(HeldKeysTest, AKeyHeldTenSecondsGoesOnlyWhenForced) {
    hold(HeldKey::numbered(1), 10s);
    release_held_keys(false);
    EXPECT_EQ(held_keys_for_tests().size(), 1u);
    EXPECT_EQ(dispatch::main_queue_size_for_tests(), 0u);

    release_held_keys(true);
    EXPECT_TRUE(held_keys_for_tests().empty());
    EXPECT_EQ(dispatch::main_queue_size_for_tests(), 1u);
    EXPECT_TRUE(cg::posted_events_for_tests().empty()) << "posted from the main queue only";

    EXPECT_EQ(dispatch::drain_main_queue(), 1u);
    const auto posted = cg::posted_events_for_tests();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, cg::EventType::KeyUp);
    EXPECT_EQ(posted[0].key_code(), 58);
    EXPECT_EQ(posted[0].flags, 0u);
    EXPECT_EQ(posted[0].location, cg::EventTapLocation::Hid);
    EXPECT_EQ(posted[0].field(cg::EventField::SourceUserData),
              ::movra::macos::macos_impl::INJECTED_EVENT_MARKER);
    EXPECT_EQ(release_lines(), std::vector<std::string>{"Fixed Alt timeout"});
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, qel_common::log::Level::Debug);
    EXPECT_EQ(records.back().target, "libkorvel::server::input_service");
}

TEST_F(HeldKeysTest, TheTimeLimitIsSixMinutesToTheMillisecond) {
    const HeldKey just_under = HeldKey::numbered(2);
    const HeldKey exactly = HeldKey::numbered(3);
    const HeldKey long_ago = HeldKey::numbered(4);
    hold(just_under, 359999ms);
    hold(exactly, 360000ms);
    hold(long_ago, 1h);
    // A key whose instant lies after now (the clock went back) has been held for no time.
    clk::advance_clock_for_tests(10min);
    record_key_state(HeldKey::numbered(5), true);
    clk::advance_clock_for_tests(-10min);

    release_held_keys(false);
    const auto left = held_keys_for_tests();
    EXPECT_TRUE(left.contains(just_under));
    EXPECT_FALSE(left.contains(exactly));
    EXPECT_FALSE(left.contains(long_ago));
    EXPECT_TRUE(left.contains(HeldKey::numbered(5)));
    EXPECT_EQ(dispatch::main_queue_size_for_tests(), 2u);
    dispatch::drain_main_queue();
    EXPECT_EQ(release_lines(),
              (std::vector<std::string>{"Fixed CapsLock timeout", "Fixed Control timeout"}));
}

struct ReleaseCase {
    const char* name;
    HeldKey key;
    std::optional<std::uint16_t> posted_code;  // none: nothing posted
    const char* line;                          // nullptr: nothing logged
};

TEST_F(HeldKeysTest, WhatEachKindOfKeyPostsWhenReleased) {
    const ReleaseCase cases[] = {
        {"option", HeldKey::numbered(24), 58, "Fixed Option timeout"},
        {"second Alt number", HeldKey::numbered(45), 58, "Fixed Alt timeout"},
        {"Cancel has no code but an event", HeldKey::numbered(43), 0xFFFF, "Fixed Cancel timeout"},
        {"F11", HeldKey::numbered(11), 103, "Fixed F11 timeout"},
        {"number without a row", HeldKey::numbered(76), std::nullopt, nullptr},
        {"highest number released", HeldKey::numbered(9998), std::nullopt, nullptr},
        {"number above the limit", HeldKey::numbered(9999), std::nullopt, nullptr},
        {"number beyond 32 bits", HeldKey::numbered((std::uint64_t{1} << 32) + 1), std::nullopt,
         nullptr},
        {"physical key, path without a location", HeldKey::physical(4, 12), std::nullopt, nullptr},
    };
    for (const ReleaseCase& c : cases) {
        cg::clear_posted_events_for_tests();
        log.clear();
        record_key_state(c.key, true);
        release_held_keys(true);
        EXPECT_TRUE(held_keys_for_tests().empty()) << c.name << ": removed in every case";
        dispatch::drain_main_queue();
        const auto posted = cg::posted_events_for_tests();
        if (c.posted_code) {
            ASSERT_EQ(posted.size(), 1u) << c.name;
            EXPECT_EQ(posted[0].key_code(), *c.posted_code) << c.name;
            EXPECT_EQ(posted[0].field(cg::EventField::SourceUserData), 100) << c.name;
        } else {
            EXPECT_TRUE(posted.empty()) << c.name;
        }
        const auto lines = release_lines();
        if (c.line) {
            EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }
}

TEST_F(HeldKeysTest, RecordingDownRefreshesAndUpForgets) {
    const HeldKey key = HeldKey::physical(4, 0);
    record_key_state(key, false);
    EXPECT_TRUE(held_keys_for_tests().empty());
    record_key_state(key, true);
    clk::advance_clock_for_tests(5min);
    record_key_state(key, true);
    clk::advance_clock_for_tests(5min);
    release_held_keys(false);
    EXPECT_EQ(held_keys_for_tests().size(), 1u) << "the second down restarted its time";
    EXPECT_TRUE(HeldKey::physical(4, 0) == key);
    EXPECT_FALSE(HeldKey::physical(3, 0) == key);
    EXPECT_FALSE(HeldKey::numbered(0) == key);
    record_key_state(HeldKey::physical(4, 1), false);
    EXPECT_EQ(held_keys_for_tests().size(), 1u);
    record_key_state(key, false);
    EXPECT_TRUE(held_keys_for_tests().empty());
}

TEST_F(HeldKeysTest, NoLockOfTheTableIsHeldWhileWorkIsQueued) {
    // A host that touches the table when it is woken would wait for ever on a held lock.
    std::vector<std::size_t> seen;
    dispatch::set_main_queue_waker([&] { seen.push_back(held_keys_for_tests().size()); });
    record_key_state(HeldKey::numbered(1), true);
    record_key_state(HeldKey::numbered(2), true);
    release_held_keys(true);
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace libkorvel::server::input_service
