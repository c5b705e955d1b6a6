#include "osapi/src/dispatch/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "osapi/src/clock/clock.h"

namespace {

using namespace std::chrono_literals;
namespace dispatch = osapi::dispatch;
namespace clk = osapi::clock;

class MainQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatch::clear_main_queue_for_tests();
        clk::set_fake_clock_for_tests();
    }
    void TearDown() override {
        dispatch::set_main_queue_waker({});
        dispatch::clear_main_queue_for_tests();
        clk::set_real_clock_for_tests();
    }
    std::vector<std::string> ran;
};

TEST_F(MainQueueTest, RunsDueItemsInDueOrderAndKeepsTheRestForLater) {
    dispatch::after_main(200ms, [&] { ran.push_back("timed 200"); });
    dispatch::async_main([&] { ran.push_back("first"); });
    dispatch::after_main(100ms, [&] { ran.push_back("timed 100"); });
    dispatch::async_main([&] {
        ran.push_back("second");
        // Queued by a running item and due at once: runs in the same drain.
        dispatch::async_main([&] { ran.push_back("queued by second"); });
    });
    EXPECT_EQ(dispatch::drain_main_queue(), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "queued by second"}));
    ASSERT_TRUE(dispatch::next_main_queue_due_time());
    EXPECT_EQ(*dispatch::next_main_queue_due_time(), clk::MonotonicClock::now() + 100ms);

    clk::advance_clock_for_tests(99ms);
    EXPECT_EQ(dispatch::drain_main_queue(), 0u);
    clk::advance_clock_for_tests(1ms);
    // A timed item that came due before an asynchronous one was queued runs first.
    dispatch::async_main([&] { ran.push_back("late async"); });
    dispatch::drain_main_queue();
    EXPECT_EQ(ran.back(), "late async");
    EXPECT_EQ(ran[ran.size() - 2], "timed 100");
    EXPECT_EQ(dispatch::main_queue_size_for_tests(), 1u);
    clk::advance_clock_for_tests(1h);
    dispatch::drain_main_queue();
    EXPECT_EQ(ran.back(), "timed 200");
    EXPECT_FALSE(dispatch::next_main_queue_due_time());
}

TEST_F(MainQueueTest, OtherThreadsQueueWakeTheHostAndNeverRunItems) {
    std::atomic<int> wakes{0};
    dispatch::set_main_queue_waker([&] { wakes.fetch_add(1); });
    std::size_t ran_elsewhere = 99;
    std::thread other([&] {
        dispatch::async_main([&] { ran.push_back("from other thread"); });
        ran_elsewhere = dispatch::drain_main_queue();
    });
    other.join();
    EXPECT_EQ(ran_elsewhere, 0u);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(ran.empty());
    dispatch::drain_main_queue();
    EXPECT_EQ(ran, (std::vector<std::string>{"from other thread"}));
}

TEST_F(MainQueueTest, SyncFromAnotherThreadWaitsForTheMainThreadToRunIt) {
    std::atomic<bool> returned{false};
    std::thread other([&] {
        dispatch::sync_main([&] { ran.push_back("sync"); });
        returned = true;
    });
    while (dispatch::main_queue_size_for_tests() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    dispatch::drain_main_queue();
    other.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(ran, (std::vector<std::string>{"sync"}));
}

TEST_F(MainQueueTest, SyncOnTheMainThreadStopsTheProcess) {
    EXPECT_DEATH(dispatch::sync_main([] {}), "main thread");
}

TEST(Clock, FakeClockMovesMonotonicAndWallTimeTogether) {
    clk::set_fake_clock_for_tests();
    const auto mono = clk::MonotonicClock::now();
    const auto wall = clk::wall_now();
    clk::advance_clock_for_tests(1500ms);
    EXPECT_EQ(clk::MonotonicClock::now() - mono, 1500ms);
    EXPECT_EQ(clk::wall_now() - wall, 1500ms);
    clk::set_real_clock_for_tests();
}

}  // namespace
