// The JSON forms of the hardware-codec record: what the reader takes from a reporter and what it
// refuses as a whole, the compact text that clients read, the pretty text that is stored and the
// debug text of the log line.

#include <gtest/gtest.h>

#include <string>

#include "zarvo/src/hwcodec/hwcodec_config.h"

namespace zarvo::common::hwcodec {
namespace {

std::string nested(int levels, const std::string& inner = "") {
    return std::string(static_cast<size_t>(levels), '[') + inner +
           std::string(static_cast<size_t>(levels), ']');
}

HwCodecConfig sample_record() {
    HwCodecConfig config;
    config.signature = 18446744073709551615u;
    config.ram_encode = {
        {"h264_\"vt\"\n", std::nullopt, CodecKind::H264, -3,
         HwDeviceKind::AV_HWDEVICE_TYPE_VIDEOTOOLBOX},
        {"av1", std::nullopt, CodecKind::AV1, 7, HwDeviceKind::AV_HWDEVICE_TYPE_VULKAN}};
    config.ram_decode = {
        {"\x01", std::nullopt, CodecKind::VP9, 0, HwDeviceKind::AV_HWDEVICE_TYPE_NONE}};
    return config;
}

struct AcceptCase {
    const char* name;
    std::string text;
    HwCodecConfig expected;
};

CodecInfo entry(std::string name, CodecKind format, int32_t priority, HwDeviceKind device) {
    return CodecInfo{std::move(name), std::nullopt, format, priority, device};
}

TEST(HwCodecConfigReader, AcceptedForms) {
    const CodecInfo h265 = entry("hevc", CodecKind::H265, 1, HwDeviceKind::AV_HWDEVICE_TYPE_QSV);
    const CodecInfo vp8 =
        entry("vp8", CodecKind::VP8, -2147483648, HwDeviceKind::AV_HWDEVICE_TYPE_MEDIACODEC);
    const AcceptCase cases[] = {
        {"empty_object", "{}", {}},
        {"empty_array", "[]", {}},
        {"array_signature_only", "[5]", {5, {}, {}}},
        {"array_all_three",
         R"([7,[["hevc","H265",1,"AV_HWDEVICE_TYPE_QSV"]],[]])",
         {7, {h265}, {}}},
        {"object_members_any_order",
         R"({"ram_decode":[],"ram_encode":[{"hwdevice":"AV_HWDEVICE_TYPE_QSV","priority":1,)"
         R"("format":"H265","name":"hevc"}],"signature":3})",
         {3, {h265}, {}}},
        {"missing_members_default",
         R"({"ram_decode":[["hevc","H265",1,"AV_HWDEVICE_TYPE_QSV"]]})",
         {0, {}, {h265}}},
        {"largest_signature",
         R"({"signature":18446744073709551615})",
         {18446744073709551615u, {}, {}}},
        {"smallest_priority_and_unit_objects",
         R"({"ram_encode":[{"name":"vp8","format":{"VP8":null},"priority":-2147483648,)"
         R"("hwdevice":{"AV_HWDEVICE_TYPE_MEDIACODEC":null}}]})",
         {0, {vp8}, {}}},
        {"extra_members_skipped_at_any_level",
         R"({"x":{"deep":[1,{"a":null}]},"ram_encode":[{"name":"hevc","mc_name":"m",)"
         R"("format":"H265","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_QSV","z":[]}]})",
         {0, {h265}, {}}},
        {"white_space_around", " \t\r\n{ \"signature\" : 1 }\n ", {1, {}, {}}},
        {"escaped_name",
         R"([0,[["a\"\\\u00e9\n","AV1",0,"AV_HWDEVICE_TYPE_NONE"]]])",
         {0,
          {entry("a\"\\\xc3\xa9\n", CodecKind::AV1, 0, HwDeviceKind::AV_HWDEVICE_TYPE_NONE)},
          {}}},
        {"skipped_value_below_the_limit", "{\"x\":" + nested(126) + "}", {}},
    };
    for (const AcceptCase& c : cases) {
        auto parsed = parse_hwcodec_config(c.text);
        ASSERT_TRUE(parsed.ok()) << c.name;
        EXPECT_EQ(*parsed, c.expected) << c.name;
    }
}

TEST(HwCodecConfigReader, EveryDeviceAndFormatNameReadsBackAsWritten) {
    HwCodecConfig config;
    for (int device = 0; device < 12; ++device) {
        config.ram_decode.push_back(entry("d", static_cast<CodecKind>(device % 5), device,
                                          static_cast<HwDeviceKind>(device)));
    }
    auto parsed = parse_hwcodec_config(hwcodec_config_to_json(config).value());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, config);
}

struct RejectCase {
    const char* name;
    std::string text;
};

TEST(HwCodecConfigReader, RejectedTextsGiveNoRecord) {
    const std::string good_entry = R"({"name":"n","format":"H264","priority":0,)"
                                   R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"})";
    const RejectCase cases[] = {
        {"empty_text", ""},
        {"white_space_only", "  \n"},
        {"null", "null"},
        {"string", R"("x")"},
        {"number", "5"},
        {"trailing_value", "{} {}"},
        {"trailing_character", "{}x"},
        {"unclosed", R"({"signature":1)"},
        {"fourth_array_element", "[0,[],[],null]"},
        {"negative_signature", R"({"signature":-1})"},
        {"signature_beyond_range", R"({"signature":18446744073709551616})"},
        {"signature_fraction", R"({"signature":1.0})"},
        {"signature_exponent", R"({"signature":1e2})"},
        {"signature_minus_zero", R"({"signature":-0})"},
        {"signature_as_text", R"({"signature":"1"})"},
        {"signature_twice", R"({"signature":1,"signature":1})"},
        {"list_twice", R"({"ram_encode":[],"ram_encode":[]})"},
        {"list_null", R"({"ram_encode":null})"},
        {"list_object", R"({"ram_decode":{}})"},
        {"entry_missing_priority",
         R"({"ram_encode":[{"name":"n","format":"H264","hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"},
        {"entry_missing_name",
         R"({"ram_encode":[{"format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"},
        {"entry_member_twice", R"({"ram_encode":[{"name":"n","name":"n","format":"H264",)"
                               R"("priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"},
        {"entry_array_three", R"([0,[["n","H264",0]]])"},
        {"entry_array_five", R"([0,[["n","H264",0,"AV_HWDEVICE_TYPE_NONE",1]]])"},
        {"entry_null", "[0,[null]]"},
        {"priority_above_range", R"([0,[["n","H264",2147483648,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"priority_below_range", R"([0,[["n","H264",-2147483649,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"priority_fraction", R"([0,[["n","H264",1.5,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"priority_exponent", R"([0,[["n","H264",1e0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"format_lower_case", R"([0,[["n","h264",0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"format_unknown", R"([0,[["n","MPEG2",0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"format_number", R"([0,[["n",0,0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"format_object_with_content", R"([0,[["n",{"H264":1},0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"format_object_empty_content", R"([0,[["n",{"H264":{}},0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"format_object_two_members",
         R"([0,[["n",{"H264":null,"AV1":null},0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"device_short_name", R"([0,[["n","H264",0,"VAAPI"]]])"},
        {"device_lower_case", R"([0,[["n","H264",0,"av_hwdevice_type_none"]]])"},
        {"name_number", R"([0,[[1,"H264",0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"lone_surrogate_in_name", R"([0,[["\ud800","H264",0,"AV_HWDEVICE_TYPE_NONE"]]])"},
        {"not_utf8", "[0,[[\"\xff\",\"H264\",0,\"AV_HWDEVICE_TYPE_NONE\"]]]"},
        {"good_entry_then_bad_one", "{\"ram_encode\":[" + good_entry + R"(,{"name":"n"}]})"},
        {"skipped_value_at_the_limit", "{\"x\":" + nested(127) + "}"},
        {"skipped_value_far_beyond_the_limit", "{\"x\":" + nested(100000) + "}"},
        {"malformed_skipped_value", R"({"x":[1,}]})"},
    };
    for (const RejectCase& c : cases) {
        EXPECT_FALSE(parse_hwcodec_config(c.text).ok()) << c.name;
    }
}

TEST(HwCodecConfigJson, DefaultRecordInEveryForm) {
    EXPECT_EQ(hwcodec_config_to_json(HwCodecConfig{}).value(),
              R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
    EXPECT_EQ(hwcodec_config_to_pretty_json(HwCodecConfig{}),
              "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
    EXPECT_EQ(hwcodec_config_debug_text(HwCodecConfig{}),
              "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }");
}

TEST(HwCodecConfigJson, CompactEntriesInFieldOrderWithNamesAndEscapes) {
    HwCodecConfig config = sample_record();
    config.ram_encode[0].mc_name = "never written";
    EXPECT_EQ(
        hwcodec_config_to_json(config).value(),
        R"({"signature":18446744073709551615,"ram_encode":[)"
        R"({"name":"h264_\"vt\"\n","format":"H264","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},)"
        R"({"name":"av1","format":"AV1","priority":7,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],)"
        R"("ram_decode":[{"name":"\u0001","format":"VP9","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})");
}

TEST(HwCodecConfigJson, PrettyLayoutOfEntries) {
    HwCodecConfig config = sample_record();
    config.ram_encode[0].mc_name = "never written";
    EXPECT_EQ(hwcodec_config_to_pretty_json(config),
              "{\n"
              "  \"signature\": 18446744073709551615,\n"
              "  \"ram_encode\": [\n"
              "    {\n"
              "      \"name\": \"h264_\\\"vt\\\"\\n\",\n"
              "      \"format\": \"H264\",\n"
              "      \"priority\": -3,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"av1\",\n"
              "      \"format\": \"AV1\",\n"
              "      \"priority\": 7,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VULKAN\"\n"
              "    }\n"
              "  ],\n"
              "  \"ram_decode\": [\n"
              "    {\n"
              "      \"name\": \"\\u0001\",\n"
              "      \"format\": \"VP9\",\n"
              "      \"priority\": 0,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // The stored text is the same record to a reader.
    EXPECT_EQ(parse_hwcodec_config(hwcodec_config_to_pretty_json(sample_record())).value(),
              sample_record());
}

TEST(HwCodecConfigJson, DebugTextShowsEveryFieldWithMcNameAsNone) {
    EXPECT_EQ(hwcodec_config_debug_text(sample_record()),
              "HwCodecConfig { signature: 18446744073709551615, ram_encode: ["
              "CodecInfo { name: \"h264_\\\"vt\\\"\\n\", mc_name: None, format: H264, "
              "priority: -3, hwdevice: AV_HWDEVICE_TYPE_VIDEOTOOLBOX }, "
              "CodecInfo { name: \"av1\", mc_name: None, format: AV1, priority: 7, "
              "hwdevice: AV_HWDEVICE_TYPE_VULKAN }], ram_decode: ["
              "CodecInfo { name: \"\\u{1}\", mc_name: None, format: VP9, priority: 0, "
              "hwdevice: AV_HWDEVICE_TYPE_NONE }] }");
}

}  // namespace
}  // namespace zarvo::common::hwcodec
