#include "zarvo/src/common/hwcodec_config.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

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

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                                   static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
}

void append_codec_list(std::string& out, const std::vector<CodecInfo>& list) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
        const CodecInfo& info = list[i];
        if (i > 0)
            out.push_back(',');
        out += "{\"name\":";
        append_json_string(out, info.name);
        out += ",\"format\":";
        append_json_string(out, codec_kind_names.at(static_cast<size_t>(info.format)));
        fmt::format_to(std::back_inserter(out), ",\"priority\":{},\"hwdevice\":", info.priority);
        append_json_string(out, hw_device_kind_names.at(static_cast<size_t>(info.hwdevice)));
        out.push_back('}');
    }
    out.push_back(']');
}

}  // namespace

qel_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config) {
    std::string out;
    out.reserve(128);
    fmt::format_to(std::back_inserter(out), "{{\"signature\":{},\"ram_encode\":", config.signature);
    append_codec_list(out, config.ram_encode);
    out += ",\"ram_decode\":";
    append_codec_list(out, config.ram_decode);
    out.push_back('}');
    return out;
}

}  // namespace zarvo::common::hwcodec
