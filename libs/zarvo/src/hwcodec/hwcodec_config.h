#pragma once
// The hardware-codec capability record that a probing process reports over the local socket, and
// the process-wide copy of it that clients ask for. Every record received is also written,
// pretty-printed, to the "_hwcodec" file; that file is never read back, so every start begins
// without a record.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

std::string_view codec_kind_name(CodecKind kind);
std::string_view hw_device_kind_name(HwDeviceKind kind);

struct CodecInfo {
    std::string name;
    // Never in either JSON form and never set by the reader; it shows only in the debug text.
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

// The reporter's JSON text: an object or an array of up to three values; the whole record or an
// error, never part of one.
qel_common::Result<HwCodecConfig> parse_hwcodec_config(std::string_view text);
// The compact JSON text of a record, as clients read it.
qel_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config);
// The stored form: the same members laid out with two spaces per level, no final line break.
std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config);
// The record as one log line shows it.
std::string hwcodec_config_debug_text(const HwCodecConfig& config);

// The record cell and the ready flag, each behind a mutex of its own and never locked together.
// The flag is true only once a record is in the cell, and neither is ever reset.
class HwCodecConfigStore {
  public:
    // Reads the text (a text that does not read gives the default record), writes the record to
    // the "_hwcodec" file, then makes it current and marks it ready. Never fails to its caller.
    void set(std::string json_text);
    // An independent copy of the current record; none until the first set.
    std::optional<HwCodecConfig> get() const;
    bool ready() const;

  private:
    mutable std::mutex record_mutex_;
    std::optional<HwCodecConfig> record_;
    mutable std::mutex ready_mutex_;
    bool ready_ = false;
};

// The process-wide store, created on first use and kept for the life of the process.
HwCodecConfigStore& hwcodec_config_store();

// The process-wide store's operations.
void set_hwcodec_config(std::string json_text);
std::optional<HwCodecConfig> get_hwcodec_config();
bool hwcodec_config_ready();

}  // namespace zarvo::common::hwcodec
