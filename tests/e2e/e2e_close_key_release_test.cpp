// `Close` on the real service releases held keys first: the exit hook writes its line once,
// after the close line, and the service still ends with status 255 on every start kind.

#include <gtest/gtest.h>

#include <ostream>

#include "testsupport/isolated_service.h"

namespace korvel::e2e {
namespace {

using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using namespace std::chrono_literals;

struct StartKind {
    const char* name;
    std::vector<std::string> arguments;
};
// Test names show the start by its name instead of the parameter's raw bytes.
void PrintTo(const StartKind& kind, std::ostream* out) {
    *out << kind.name;
}

class CloseReleasesKeys : public ::testing::TestWithParam<StartKind> {};

TEST_P(CloseReleasesKeys, LogsTheExitHookOnceAndExitsWith255) {
    IsolatedServiceOptions options;
    options.arguments = GetParam().arguments;
    // No "open" to start on the relaunch path.
    options.environment["PATH"] = "/nonexistent";
    IsolatedService service(options);
    auto first = service.connect();
    auto second = service.connect();
    ASSERT_TRUE(first && second) << service.console_text();
    ASSERT_TRUE(first->send_frame(R"({"t":"Close"})"));
    // A second Close in the main application's wait finds the hook done.
    (void)second->send_frame(R"({"t":"Close"})");
    EXPECT_EQ(service.wait_exit(10s), 255) << service.console_text();

    const std::string log = service.log_text();
    const size_t close_line = log.find("Receive close message");
    const size_t hook_line = log.find("fix_key_down_timeout_at_exit");
    ASSERT_NE(close_line, std::string::npos) << log;
    ASSERT_NE(hook_line, std::string::npos) << log;
    EXPECT_LT(close_line, hook_line);
    EXPECT_EQ(service.log_count("fix_key_down_timeout_at_exit"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Starts, CloseReleasesKeys,
                         ::testing::Values(StartKind{"main_app", {}},
                                           StartKind{"server", {"--server"}},
                                           StartKind{"other_option", {"--x"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::e2e
