#pragma once
// The hardware-codec capability record that a probing process reports over the local socket, and
// the process-wide copy of it that clients ask for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel_common/src/result.h"

namespace zarvo::common::hwcodec {

enum class CodecKind : uint32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

enum class HwDeviceKind : uint8_t {
    AV_HWDEVICE_TYPE_NONE,
    AV_HWDEVICE_TYPE_VDPAU,
    AV_HWDEVICE_TYPE_CUDA,
    AV_HWDEVICE_TYPE_VAAPI,
    AV_HWDEVICE_TYPE_DXVA2,
    AV_HWDEVICE_TYPE_QSV,
    AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
    AV_HWDEVICE_TYPE_D3D11VA,
    AV_HWDEVICE_TYPE_DRM,
    AV_HWDEVICE_TYPE_OPENCL,
    AV_HWDEVICE_TYPE_MEDIACODEC,
    AV_HWDEVICE_TYPE_VULKAN,
};

struct CodecInfo {
    std::string name;
    std::optional<std::string> mc_name;
    CodecKind format = CodecKind::H264;
    int32_t priority = 0;
    HwDeviceKind hwdevice = HwDeviceKind::AV_HWDEVICE_TYPE_NONE;

    friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

struct HwCodecConfig {
    uint64_t signature = 0;
    std::vector<CodecInfo> ram_encode;
    std::vector<CodecInfo> ram_decode;

    friend bool operator==(const HwCodecConfig&, const HwCodecConfig&) = default;
};

// Takes the reported JSON text as the current record.
void set_hwcodec_config(std::string json_text);
// A copy of the current record; none until one was reported.
std::optional<HwCodecConfig> get_hwcodec_config();
// Whether a record was reported.
bool hwcodec_config_ready();
// The compact JSON text of a record, as clients read it.
qel_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config);

}  // namespace zarvo::common::hwcodec
