// The real service binary, sent two requests where the kernel ends the service's read after the
// first: behind a message that carried a descriptor, and behind an out-of-band byte. Both arrive
// while the service stores a password for another client (two durable writes on its thread),
// so one read finds both there. The second must be answered without the client writing again,
// every time, and the descriptors must never stay in the service.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testsupport/frame_client.h"
#include "testsupport/isolated_service.h"

namespace korvel::e2e {
namespace {

using korvel::testing::frame_bytes;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using namespace std::chrono_literals;

const std::string kNatType = R"({"t":"NatType"})";
const std::string kNatTypeReply = R"({"t":"NatType","c":0})";
const std::string kClickTime = R"({"t":"ClickTime","c":1})";
const std::string kClickTimeReply = R"({"t":"ClickTime","c":0})";

struct CutShort {
    const char* name;
    // Sends the first request so that the kernel ends the service's read after it.
    bool (*send_first)(FrameClient& client, int passed);
};

TEST(ServiceShortReads, TheRequestBehindAReadCutShortIsAnsweredEveryTime) {
    // A service that took the first read for "the socket is empty" answers the second only when
    // the client writes again.
    constexpr int kRounds = 10;
    const CutShort cases[] = {
        {"AfterADescriptor",
         [](FrameClient& client, int passed) {
             const std::string frame = frame_bytes(kNatType);
             return korvel::testing::send_with_descriptor(client.fd(), frame, passed) ==
                    static_cast<long>(frame.size());
         }},
        {"AtAnOutOfBandMark",
         [](FrameClient& client, int) {
             return client.send_frame(kNatType) && ::send(client.fd(), "!", 1, MSG_OOB) == 1;
         }},
    };
    IsolatedService service;
    {
        auto first = service.connect();
        ASSERT_TRUE(first) << service.console_text();
        ASSERT_EQ(korvel::testing::request(*first, kNatType), kNatTypeReply);
    }
    std::this_thread::sleep_for(100ms);
    const size_t descriptors_before = service.descriptor_count();
    int passed[2];
    ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
    auto busy = service.connect();
    ASSERT_TRUE(busy);
    int stores = 0;
    for (const CutShort& c : cases) {
        SCOPED_TRACE(c.name);
        int answered = 0;
        for (int round = 0; round < kRounds; ++round) {
            auto client = service.connect();
            ASSERT_TRUE(client);
            // Served once, so that its next read waits for the socket.
            ASSERT_EQ(korvel::testing::request(*client, kNatType), kNatTypeReply);
            ASSERT_TRUE(busy->send_frame(R"({"t":"Config","c":["permanent-password","Busy-)" +
                                         std::to_string(++stores) + R"("]})"));
            ASSERT_TRUE(c.send_first(*client, passed[0]));
            ASSERT_TRUE(client->send_frame(kClickTime));
            ASSERT_EQ(client->read_frame(), kNatTypeReply);
            if (client->read_frame(2s) == kClickTimeReply)
                ++answered;
        }
        EXPECT_EQ(answered, kRounds);
    }
    ::close(passed[0]);
    ::close(passed[1]);
    busy.reset();
    // Connections end when the service reads the end of their streams, a moment later.
    const auto settled = [&] { return service.descriptor_count() == descriptors_before; };
    for (int i = 0; i < 200 && !settled(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(service.descriptor_count(), descriptors_before);
    EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace korvel::e2e
