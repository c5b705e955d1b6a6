// The store of the hardware-codec record: every set writes the "_hwcodec" file (private, in its
// fixed layout) and makes the record current, also when the text does not read or the file
// cannot be written; before the first set there is no record.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <filesystem>

#include "testsupport/log_capture.h"
#include "testsupport/temp_home.h"
#include "zarvo/src/hwcodec/hwcodec_config.h"

namespace zarvo::common::hwcodec {
namespace {

using korvel::testing::LogCapture;
using korvel::testing::read_file;
using korvel::testing::TempHome;
using korvel::testing::write_file;

constexpr const char* kDefaultFile =
    "config = '''\n"
    "{\n"
    "  \"signature\": 0,\n"
    "  \"ram_encode\": [],\n"
    "  \"ram_decode\": []\n"
    "}'''\n";

constexpr const char* kOneEncoder =
    R"({"signature":42,"ram_encode":[["vt","H265",3,"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"]]})";

std::filesystem::path record_file(const TempHome& home) {
    return home.preferences() / "korvel_hwcodec.toml";
}

TEST(HwCodecConfigStore, NoRecordBeforeTheFirstSet) {
    TempHome home;
    HwCodecConfigStore store;
    EXPECT_FALSE(store.ready());
    EXPECT_FALSE(store.get().has_value());
    EXPECT_FALSE(std::filesystem::exists(record_file(home)));
}

TEST(HwCodecConfigStore, TextsThatDoNotReadStoreTheDefaultRecord) {
    for (const char* text : {"", "null", R"([0,[["n","H264","AV_HWDEVICE_TYPE_NONE"]]])",
                             R"({"ram_encode":[{"name":"n","format":"H264",)"
                             R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"}) {
        TempHome home;
        HwCodecConfigStore store;
        store.set(text);
        EXPECT_EQ(read_file(record_file(home)), kDefaultFile) << text;
        EXPECT_TRUE(store.ready()) << text;
        ASSERT_TRUE(store.get().has_value()) << text;
        EXPECT_EQ(hwcodec_config_to_json(*store.get()).value(),
                  R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
    }
}

TEST(HwCodecConfigStore, FileIsPrivateAndReadsBackAsThePrettyText) {
    TempHome home;
    HwCodecConfigStore store;
    const mode_t old_mask = umask(0);
    store.set(kOneEncoder);
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat(record_file(home).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const HwCodecConfig expected{
        42,
        {{"vt", std::nullopt, CodecKind::H265, 3, HwDeviceKind::AV_HWDEVICE_TYPE_VIDEOTOOLBOX}},
        {}};
    ASSERT_EQ(store.get(), expected);
    auto document = toml::parse_file(record_file(home).native());
    EXPECT_EQ(document["config"].value<std::string>(), hwcodec_config_to_pretty_json(expected));
}

TEST(HwCodecConfigStore, ASecondSetReplacesTheFirstInMemoryAndInTheFile) {
    TempHome home;
    HwCodecConfigStore store;
    store.set(kOneEncoder);
    const auto first = store.get();
    store.set("[9]");
    EXPECT_EQ(store.get(), (HwCodecConfig{9, {}, {}}));
    EXPECT_EQ(read_file(record_file(home)),
              "config = '''\n{\n  \"signature\": 9,\n  \"ram_encode\": [],\n"
              "  \"ram_decode\": []\n}'''\n");
    // A copy handed out earlier is the record it was.
    EXPECT_EQ(first->signature, 42u);
}

TEST(HwCodecConfigStore, TheSameRecordIsWrittenAgain) {
    TempHome home;
    HwCodecConfigStore store;
    store.set("[]");
    write_file(record_file(home), "changed meanwhile");
    store.set("[]");
    EXPECT_EQ(read_file(record_file(home)), kDefaultFile);
}

TEST(HwCodecConfigStore, ExtraMembersReachNeitherTheFileNorTheRecord) {
    TempHome home;
    HwCodecConfigStore store;
    store.set(R"({"signature":1,"secret":"dropped","ram_encode":[]})");
    EXPECT_EQ(read_file(record_file(home)).find("dropped"), std::string::npos);
    EXPECT_EQ(hwcodec_config_to_json(*store.get()).value(),
              R"({"signature":1,"ram_encode":[],"ram_decode":[]})");
}

TEST(HwCodecConfigStore, LogsTheSetAndTheRecordUnderItsTarget) {
    TempHome home;
    HwCodecConfigStore store;
    LogCapture log;
    store.set("not json");
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, qel_common::log::Level::Info);
    EXPECT_EQ(records[0].message, "set hwcodec config");
    EXPECT_EQ(records[1].level, qel_common::log::Level::Debug);
    EXPECT_EQ(records[1].message, "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }");
    for (const auto& record : records) {
        EXPECT_EQ(record.target, "zarvo::common::hwcodec");
    }
}

TEST(HwCodecConfigStore, AFileThatCannotBeWrittenIsLoggedAndTheRecordIsKept) {
    TempHome home;
    // A plain file where the configuration folder's parent should be.
    std::filesystem::create_directories(home.preferences().parent_path().parent_path());
    write_file(home.preferences().parent_path(), "not a folder");
    HwCodecConfigStore store;
    LogCapture log;
    store.set("[3]");
    EXPECT_TRUE(log.contains("Failed to store _hwcodec config: Failed to create directory"));
    EXPECT_EQ(store.get(), (HwCodecConfig{3, {}, {}}));
}

TEST(HwCodecConfigStore, ReadersOnOtherThreadsSeeAWholeRecordOnceReady) {
    TempHome home;
    HwCodecConfigStore store;
    std::atomic<bool> stop{false};
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        bool seen_ready = false;
        while (!stop) {
            const bool ready = store.ready();
            const auto record = store.get();
            if ((seen_ready && !record) ||
                (record && record->signature != 1 && record->signature != 2)) {
                torn = true;
            }
            seen_ready = seen_ready || ready;
        }
    });
    store.set("[1]");
    store.set("[2]");
    stop = true;
    reader.join();
    EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace zarvo::common::hwcodec
