// 200 clients at once, each writing 500 mixed requests in one go and then reading: every reply
// arrives in the order of its request, the service answers afterwards, and once the clients have
// gone it holds no more descriptors than before.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/isolated_service.h"

namespace korvel::e2e {
namespace {

using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::request;
using namespace std::chrono_literals;

constexpr int kClients = 200;
constexpr int kRequests = 500;

// The request and its expected reply; the names carry the client and the position, so a reply
// out of order or for another client does not match.
std::pair<std::string, std::string> exchange(int client, int i) {
    std::string tag = std::to_string(client) + "-" + std::to_string(i);
    switch (i % 5) {
        case 0:
            return {R"({"t":"Config","c":["probe-)" + tag + R"(",null]})",
                    R"({"t":"Config","c":["probe-)" + tag + R"(",null]})"};
        case 1:
            return {R"({"t":"WaylandScreencastRestoreToken","c":["k)" + tag + R"(","get"]})",
                    R"({"t":"WaylandScreencastRestoreToken","c":["k)" + tag + R"(",""]})"};
        case 2:
            return {R"({"t":"NatType"})", R"({"t":"NatType","c":0})"};
        case 3:
            return {R"({"t":"ClickTime","c":)" + std::to_string(i) + "}",
                    R"({"t":"ClickTime","c":0})"};
        default:
            return {R"({"t":"Options"})", R"({"t":"Options","c":{}})"};
    }
}

TEST(ServiceLoad, ManyPipelinedClientsAreAnsweredInOrderWithoutLeaks) {
    IsolatedService service;
    {
        auto first = service.connect();
        ASSERT_TRUE(first) << service.console_text();
        ASSERT_TRUE(request(*first, R"({"t":"NatType"})"));
    }
    std::this_thread::sleep_for(100ms);
    const size_t descriptors_before = service.descriptor_count();

    std::atomic<int> failures{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            auto client = service.connect(20s);
            if (!client) {
                ++failures;
                return;
            }
            std::string burst;
            std::vector<std::string> expected;
            for (int i = 0; i < kRequests; ++i) {
                auto [request, reply] = exchange(c, i);
                burst += korvel::testing::frame_bytes(request);
                expected.push_back(std::move(reply));
            }
            // A reader beside the writer, so neither side's buffers can fill up and stall both.
            std::thread writer([&] {
                if (!client->send_raw(burst))
                    ++failures;
            });
            for (int i = 0; i < kRequests; ++i) {
                auto reply = client->read_frame(60s);
                if (!reply || *reply != expected[i]) {
                    ++failures;
                    break;
                }
                ++answered;
            }
            writer.join();
        });
    }
    for (auto& thread : clients)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kRequests);

    auto after = service.connect();
    ASSERT_TRUE(after);
    EXPECT_EQ(request(*after, R"({"t":"NatType"})").value_or(""), R"({"t":"NatType","c":0})");
    after.reset();

    // Connections end when the service reads the end of their streams; give it a moment.
    size_t descriptors_after = service.descriptor_count();
    for (int i = 0; i < 200 && descriptors_after > descriptors_before; ++i) {
        std::this_thread::sleep_for(10ms);
        descriptors_after = service.descriptor_count();
    }
    EXPECT_EQ(descriptors_after, descriptors_before);
    EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace korvel::e2e
