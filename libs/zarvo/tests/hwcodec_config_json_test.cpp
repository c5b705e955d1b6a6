// The compact JSON text of the hardware-codec record, as a client reads it.

#include <gtest/gtest.h>

#include "zarvo/src/common/hwcodec_config.h"

namespace zarvo::common::hwcodec {
namespace {

TEST(HwCodecConfigJson, DefaultRecord) {
    EXPECT_EQ(hwcodec_config_to_json(HwCodecConfig{}).value(),
              R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
}

TEST(HwCodecConfigJson, EntriesInFieldOrderWithNamesAndEscapes) {
    HwCodecConfig config;
    config.signature = 18446744073709551615u;
    config.ram_encode = {
        {"h264_\"vt\"\n", std::string("never written"), CodecKind::H264, -3,
         HwDeviceKind::AV_HWDEVICE_TYPE_VIDEOTOOLBOX},
        {"av1", std::nullopt, CodecKind::AV1, 7, HwDeviceKind::AV_HWDEVICE_TYPE_VULKAN}};
    config.ram_decode = {
        {"\x01", std::nullopt, CodecKind::VP9, 0, HwDeviceKind::AV_HWDEVICE_TYPE_NONE}};
    EXPECT_EQ(
        hwcodec_config_to_json(config).value(),
        R"({"signature":18446744073709551615,"ram_encode":[)"
        R"({"name":"h264_\"vt\"\n","format":"H264","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},)"
        R"({"name":"av1","format":"AV1","priority":7,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],)"
        R"("ram_decode":[{"name":"\u0001","format":"VP9","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})");
}

}  // namespace
}  // namespace zarvo::common::hwcodec
