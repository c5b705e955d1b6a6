// `Close` releases the keys still held and lets the main queue post their key-up events before
// the process ends.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "osapi/src/coregraphics/events.h"
#include "osapi/src/process/command_line.h"
#include "src/ipc/dispatch/close_and_relaunch.h"
#include "src/server/input_service/held_keys.h"

namespace libkorvel::ipc {
namespace {

namespace cg = ::osapi::coregraphics;
using server::input_service::HeldKey;

void close_with_a_key_held() {
    server::input_service::reset_held_keys_for_tests();
    server::input_service::record_key_state(HeldKey::numbered(1), true);
    cg::set_posted_event_filter([](cg::EventTapLocation, const cg::Event& event) {
        std::fprintf(stderr, "posted type %u code %lld marker %lld\n",
                     static_cast<unsigned>(event.type()),
                     static_cast<long long>(event.integer_field(cg::EventField::KeyboardKeycode)),
                     static_cast<long long>(event.integer_field(cg::EventField::SourceUserData)));
        return event;
    });
    boost::asio::io_context runtime(1);
    boost::asio::co_spawn(runtime, handle_close_message(), boost::asio::detached);
    runtime.run();
}

TEST(CloseDeathTest, HeldKeysAreReleasedBeforeTheProcessEnds) {
    // Only the immediate path, which a test process started with a "--" option takes: the
    // relaunch path would remove the GUI's socket and start "open".
    const auto arguments = ::osapi::process::command_line_arguments();
    if (arguments.size() < 2 || !arguments[1].starts_with("--"))
        GTEST_SKIP() << "needs a first argument that begins with \"--\"";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(close_with_a_key_held(), ::testing::ExitedWithCode(255),
                "posted type 11 code 58 marker 100");
}

}  // namespace
}  // namespace libkorvel::ipc
