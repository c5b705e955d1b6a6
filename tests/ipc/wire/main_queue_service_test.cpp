// The IPC runtime on the main thread runs main-queue work between its own turns; on any other
// thread it leaves the queue alone.

#include "src/ipc/wire/main_queue_service.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <thread>
#include <vector>

#include "osapi/src/dispatch/main_queue.h"
#include "osapi/src/foundation/foundation.h"

namespace libkorvel::ipc {
namespace {

using namespace std::chrono_literals;
namespace dispatch = ::osapi::dispatch;

// Main-queue work and its waker live outside any one test, so each test starts with an empty queue
// and leaves neither behind.
class MainQueueServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { dispatch::clear_main_queue_for_tests(); }
    void TearDown() override {
        // The waker goes first: a runtime is local to its test body and already destroyed here, so
        // later queueing must not reach for it.
        dispatch::set_main_queue_waker({});
        dispatch::clear_main_queue_for_tests();
    }
};

TEST_F(MainQueueServiceTest, QueuedWorkRunsOnTheMainThreadBesideTheRuntimesOwn) {
    ASSERT_TRUE(::osapi::foundation::is_main_thread());
    boost::asio::io_context runtime(1);
    auto guard = boost::asio::make_work_guard(runtime);
    std::vector<std::string> ran;
    // Queued before any service exists, so no wake announces it; the service has to pick up work
    // that was already waiting.
    dispatch::async_main([&] { ran.push_back("queued before the start"); });
    {
        const MainQueueService service(runtime);
        // Ends the test: run() returns once this block stops the runtime. The 30 ms delay puts it
        // behind the other three entries, which are all ready before run() starts.
        dispatch::after_main(30ms, [&] {
            ran.push_back(::osapi::foundation::is_main_thread() ? "timed on main" : "timed");
            guard.reset();
            runtime.stop();
        });
        std::thread other([&] {
            dispatch::async_main([&] {
                ran.push_back(::osapi::foundation::is_main_thread() ? "from other thread on main"
                                                                    : "from other thread");
            });
        });
        // Joining first means the block is queued before the loop starts, and only the main thread
        // touches the vector.
        other.join();
        boost::asio::post(runtime, [&] { ran.push_back("runtime's own"); });
        runtime.run();
    }
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0], "queued before the start");
    EXPECT_EQ(ran.back(), "timed on main");
    // The order of these two is left open, so they are searched for instead of indexed.
    EXPECT_NE(std::find(ran.begin(), ran.end(), "from other thread on main"), ran.end());
    EXPECT_NE(std::find(ran.begin(), ran.end(), "runtime's own"), ran.end());

    // Gone with the service: nothing wakes the runtime any more.
    bool late = false;
    // A stopped io_context returns from poll() at once; without the restart the check below would
    // pass without testing anything.
    runtime.restart();
    dispatch::async_main([&] { late = true; });
    runtime.poll();
    EXPECT_FALSE(late);
}

TEST_F(MainQueueServiceTest, ARuntimeOnAnotherThreadLeavesTheQueueAlone) {
    bool ran = false;
    std::thread host([&] {
        boost::asio::io_context runtime(1);
        const MainQueueService service(runtime);
        dispatch::async_main([&] { ran = true; });
        runtime.run_for(50ms);
    });
    host.join();
    EXPECT_FALSE(ran);
    // A size of 1 shows the block is still waiting, neither run nor dropped.
    EXPECT_EQ(dispatch::main_queue_size_for_tests(), 1u);
}

}  // namespace
}  // namespace libkorvel::ipc
