// The small functions behind the dispatcher's replies.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>

#include "src/ipc/dispatch/dispatcher_state.h"
#include "src/ipc/dispatch/text_forms.h"

namespace libkorvel::ipc {
namespace {

TEST(KeyFingerprint, GroupsOfFourHexDigits) {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i * 8 + 0x0a);
    std::string text = format_key_fingerprint(key);
    EXPECT_EQ(text.size(), 79u);
    EXPECT_TRUE(RE2::FullMatch(text, "[0-9a-f]{4}( [0-9a-f]{4}){15}")) << text;
    EXPECT_EQ(text.substr(0, 9), "0a12 1a22");

    EXPECT_EQ(format_key_fingerprint({}), "");
    EXPECT_EQ(format_key_fingerprint(std::vector<uint8_t>{0xff}), "ff");
    EXPECT_EQ(format_key_fingerprint(std::vector<uint8_t>{0xab, 0xcd}), "abcd");
    EXPECT_EQ(format_key_fingerprint(std::vector<uint8_t>{0xab, 0xcd, 0x01}), "abcd 01");
}

TEST(UuidText, LowerCaseGroupsOfEightFourFourFourTwelve) {
    Uuid uuid{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9B, 0x12, 0xd3,
              0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0xFF};
    EXPECT_EQ(uuid_to_text(uuid), "123e4567-e89b-12d3-a456-4266141740ff");
}

TEST(SwitchSidesRequest, EachRequestGetsAFreshVersionFourUuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string text = uuid_to_text(record_switch_sides_request("peer"));
        EXPECT_TRUE(RE2::FullMatch(
            text, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
            << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);
    auto& requests = switch_sides_requests();
    std::lock_guard lock(requests.mutex);
    ASSERT_EQ(requests.map.count("peer"), 1u) << "a later request replaces the earlier one";
}

TEST(HighestLatency, LargestValueOrZero) {
    EXPECT_EQ(highest_latency({}), 0);
    EXPECT_EQ(highest_latency({{"a", -1}}), -1);
    EXPECT_EQ(highest_latency({{"a", -1}, {"b", 3000}, {"c", 20}}), 3000);
}

TEST(RemoteModifyPermission, DenialWinsOverGrant) {
    auto& list = connection_permission_list();
    struct Case {
        std::vector<uint8_t> states;
        std::optional<bool> expected;
    };
    for (const Case& c : {Case{{}, std::nullopt}, Case{{0, 0}, std::nullopt}, Case{{0, 2}, true},
                          Case{{2, 1, 2}, false}, Case{{1}, false}}) {
        {
            std::lock_guard lock(list.mutex);
            list.records.clear();
            for (uint8_t state : c.states)
                list.records.push_back({state});
        }
        EXPECT_EQ(remote_modify_permission_state(), c.expected);
    }
    std::lock_guard lock(list.mutex);
    list.records.clear();
}

TEST(VideoConnectionCount, CountsRecordsOfKindZero) {
    EXPECT_EQ(video_connection_count(), 0u);
    auto& list = connection_record_list();
    {
        std::lock_guard lock(list.mutex);
        list.records = {{0}, {1}, {0}};
    }
    EXPECT_EQ(video_connection_count(), 2u);
    std::lock_guard lock(list.mutex);
    list.records.clear();
}

}  // namespace
}  // namespace libkorvel::ipc
