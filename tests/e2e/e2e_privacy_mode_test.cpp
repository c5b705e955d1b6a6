// Privacy mode in the real service: an Options message that names a privacy backend is stored and
// answered like any other and the service keeps serving; a `Close` to a service started with
// "--server" leaves privacy mode before the process ends with status 255.

#include <gtest/gtest.h>

#include "testsupport/isolated_service.h"

namespace korvel::e2e {
namespace {

using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using namespace std::chrono_literals;

TEST(ServicePrivacyMode, BackendKeysInOptionsKeepTheServiceServingAndCloseLeavesIt) {
    IsolatedServiceOptions options;
    options.arguments = {"--server"};
    IsolatedService service(options);
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();

    // The current backend's key, one nobody registered, and an empty one.
    for (const char* key : {"privacy_mode_impl_macos", "privacy_mode_impl_unknown", ""}) {
        const std::string set =
            std::string(R"({"t":"Options","c":{"privacy-mode-impl-key":")") + key + R"("}})";
        EXPECT_EQ(request(*client, set).value_or("<none>"), R"({"t":"Options","c":null})") << key;
        EXPECT_EQ(request(*client, R"({"t":"NatType"})").value_or("<none>"),
                  R"({"t":"NatType","c":0})")
            << key;
    }

    ASSERT_TRUE(client->send_frame(R"({"t":"Close"})"));
    EXPECT_EQ(service.wait_exit(10s), 255) << service.console_text();
    EXPECT_TRUE(service.log_text().find("Receive close message") != std::string::npos);
    // Privacy mode was never on: leaving it restores nothing, and nothing failed on the way.
    const std::string console = service.console_text();
    for (const char* line : {"MacSetPrivacyMode", "restore gamma", "EventTap"})
        EXPECT_EQ(console.find(line), std::string::npos) << console;
}

}  // namespace
}  // namespace korvel::e2e
