#include "zarvo/src/common/hwcodec_config.h"

#include <array>
#include <string_view>

#include "qel_common/src/json/writer.h"

namespace zarvo::common::hwcodec {

// Nothing keeps a reported record yet: the store of the record arrives with the codec check, so
// until then a client always hears that there is none.
void set_hwcodec_config(std::string) {}

std::optional<HwCodecConfig> get_hwcodec_config() {
    return std::nullopt;
}

bool hwcodec_config_ready() {
    return false;
}

namespace {

constexpr std::array<std::string_view, 5> codec_kind_names = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> hw_device_kind_names = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

void write_codec_list(qel_common::json::JsonWriter& w, const std::vector<CodecInfo>& list) {
    w.raw('[');
    for (size_t i = 0; i < list.size(); ++i) {
        const CodecInfo& info = list[i];
        if (i > 0)
            w.raw(',');
        w.raw("{\"name\":");
        w.string(info.name);
        w.raw(",\"format\":");
        w.string(codec_kind_names.at(static_cast<size_t>(info.format)));
        w.raw(",\"priority\":");
        w.integer(info.priority);
        w.raw(",\"hwdevice\":");
        w.string(hw_device_kind_names.at(static_cast<size_t>(info.hwdevice)));
        w.raw('}');
    }
    w.raw(']');
}

}  // namespace

qel_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config) {
    std::string out;
    out.reserve(128);
    qel_common::json::JsonWriter w(out);
    w.raw("{\"signature\":");
    w.integer(config.signature);
    w.raw(",\"ram_encode\":");
    write_codec_list(w, config.ram_encode);
    w.raw(",\"ram_decode\":");
    write_codec_list(w, config.ram_decode);
    w.raw('}');
    return out;
}

}  // namespace zarvo::common::hwcodec
