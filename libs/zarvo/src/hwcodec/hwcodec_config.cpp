#include "zarvo/src/hwcodec/hwcodec_config.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "qel_common/src/config/config_file.h"
#include "qel_common/src/json/named_enum_shape.h"
#include "qel_common/src/json/reader.h"
#include "qel_common/src/json/record_shape.h"
#include "qel_common/src/json/writer.h"
#include "qel_common/src/log.h"
#include "qel_common/src/toml/text_escape.h"
#include "qel_common/src/toml/toml_writer.h"
#include "qel_common/src/utf8.h"

namespace zarvo::common::hwcodec {

constexpr std::string_view LOG_TARGET = "zarvo::common::hwcodec";

namespace json = qel_common::json;

namespace {

constexpr std::array<std::string_view, 5> kCodecKindNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kHwDeviceKindNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

using CodecKindShape = json::NamedEnum<CodecKind, kCodecKindNames.size(), kCodecKindNames>;
using HwDeviceKindShape =
    json::NamedEnum<HwDeviceKind, kHwDeviceKindNames.size(), kHwDeviceKindNames>;

}  // namespace

std::string_view codec_kind_name(CodecKind kind) {
    return kCodecKindNames.at(static_cast<size_t>(kind));
}

std::string_view hw_device_kind_name(HwDeviceKind kind) {
    return kHwDeviceKindNames.at(static_cast<size_t>(kind));
}

}  // namespace zarvo::common::hwcodec

// The reporter's forms: an entry is an object or an array of its four values, all required; the
// record is an object or an array of up to three values, what is missing keeping its default.
// mc_name is in neither form.
template <>
struct qel_common::json::RecordFields<zarvo::common::hwcodec::CodecInfo> {
    using T = zarvo::common::hwcodec::CodecInfo;
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name),
                        field<zarvo::common::hwcodec::CodecKindShape>("format", &T::format),
                        field("priority", &T::priority),
                        field<zarvo::common::hwcodec::HwDeviceKindShape>("hwdevice", &T::hwdevice));
};

template <>
struct qel_common::json::RecordFields<zarvo::common::hwcodec::HwCodecConfig> {
    using T = zarvo::common::hwcodec::HwCodecConfig;
    using Entries =
        qel_common::json::List<qel_common::json::Record<zarvo::common::hwcodec::CodecInfo,
                                                        qel_common::json::kObjectOrArrayRecord>>;
    static constexpr auto fields = std::make_tuple(field("signature", &T::signature),
                                                   field<Entries>("ram_encode", &T::ram_encode),
                                                   field<Entries>("ram_decode", &T::ram_decode));
};

namespace zarvo::common::hwcodec {

namespace {

using RecordShape = json::Record<HwCodecConfig, json::kDefaultedRecord>;

// Nesting is limited for the whole text, skipped members included: a level at or beyond this
// one rejects the record. Counted on a well-formed text this is exact; on any other text the
// reader rejects anyway.
constexpr int kNestingLimit = json::kMaxReadDepth + 1;

bool nests_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth >= kNestingLimit) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

qel_common::Error reject() {
    return qel_common::Error(qel_common::ErrorKind::InvalidData, "not a hardware-codec record");
}

// The layout of the stored text: two spaces per level, one member or entry a line.
class PrettyWriter {
  public:
    explicit PrettyWriter(std::string& out) : w_(out) {}

    void record(const HwCodecConfig& config) {
        w_.raw('{');
        member(1, "signature", true);
        w_.integer(config.signature);
        member(1, "ram_encode", false);
        list(1, config.ram_encode);
        member(1, "ram_decode", false);
        list(1, config.ram_decode);
        close(0, '}');
    }

  private:
    void line(int level) {
        w_.raw('\n');
        for (int i = 0; i < level; ++i) {
            w_.raw("  ");
        }
    }
    void close(int level, char bracket) {
        line(level);
        w_.raw(bracket);
    }
    void member(int level, std::string_view key, bool first) {
        if (!first) {
            w_.raw(',');
        }
        line(level);
        w_.string(key);
        w_.raw(": ");
    }
    void list(int level, const std::vector<CodecInfo>& entries) {
        if (entries.empty()) {
            w_.raw("[]");
            return;
        }
        w_.raw('[');
        bool first = true;
        for (const CodecInfo& info : entries) {
            if (!first) {
                w_.raw(',');
            }
            first = false;
            line(level + 1);
            entry(level + 1, info);
        }
        close(level, ']');
    }
    void entry(int level, const CodecInfo& info) {
        w_.raw('{');
        member(level + 1, "name", true);
        w_.string(info.name);
        member(level + 1, "format", false);
        CodecKindShape::write(w_, info.format);
        member(level + 1, "priority", false);
        w_.integer(info.priority);
        member(level + 1, "hwdevice", false);
        HwDeviceKindShape::write(w_, info.hwdevice);
        close(level, '}');
    }

    json::JsonWriter w_;
};

// A text as the debug form quotes it: quotation marks, backslashes and control characters
// escaped.
void append_debug_quoted(std::string& out, std::string_view text) {
    out += '"';
    out += qel_common::config::escape_text(text, qel_common::config::EscapeStyle::Debug);
    out += '"';
}

void append_debug_list(std::string& out, const std::vector<CodecInfo>& entries) {
    out.push_back('[');
    bool first = true;
    for (const CodecInfo& info : entries) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += "CodecInfo { name: ";
        append_debug_quoted(out, info.name);
        out += ", mc_name: ";
        if (info.mc_name) {
            out += "Some(";
            append_debug_quoted(out, *info.mc_name);
            out += ')';
        } else {
            out += "None";
        }
        out +=
            fmt::format(", format: {}, priority: {}, hwdevice: {} }}", codec_kind_name(info.format),
                        info.priority, hw_device_kind_name(info.hwdevice));
    }
    out.push_back(']');
}

}  // namespace

qel_common::Result<HwCodecConfig> parse_hwcodec_config(std::string_view text) {
    if (!qel_common::is_valid_utf8(text) || nests_too_deep(text)) {
        return reject();
    }
    json::JsonReader reader(text);
    const json::ValueKind kind = reader.peek();
    if (kind != json::ValueKind::Object && kind != json::ValueKind::Array) {
        return reject();
    }
    HwCodecConfig config;
    if (!RecordShape::read(reader, config) || !reader.at_end()) {
        return reject();
    }
    return config;
}

qel_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config) {
    std::string out;
    out.reserve(128);
    json::JsonWriter w(out);
    RecordShape::write(w, config);
    return out;
}

std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config) {
    std::string out;
    out.reserve(128);
    PrettyWriter(out).record(config);
    return out;
}

std::string hwcodec_config_debug_text(const HwCodecConfig& config) {
    std::string out = fmt::format("HwCodecConfig {{ signature: {}, ram_encode: ", config.signature);
    append_debug_list(out, config.ram_encode);
    out += ", ram_decode: ";
    append_debug_list(out, config.ram_decode);
    out += " }";
    return out;
}

void HwCodecConfigStore::set(std::string json_text) {
    auto parsed = parse_hwcodec_config(json_text);
    HwCodecConfig config = parsed.ok() ? std::move(parsed).value() : HwCodecConfig{};
    QLOG_INFO("set hwcodec config");
    QLOG_DEBUG("{}", hwcodec_config_debug_text(config));
    qel_common::config::TomlTable document;
    document.add("config", hwcodec_config_to_pretty_json(config));
    qel_common::config::write_config_file("_hwcodec", document);
    {
        std::lock_guard lock(record_mutex_);
        record_ = std::move(config);
    }
    {
        std::lock_guard lock(ready_mutex_);
        ready_ = true;
    }
}

std::optional<HwCodecConfig> HwCodecConfigStore::get() const {
    if (!ready()) {
        return std::nullopt;
    }
    std::lock_guard lock(record_mutex_);
    return record_;
}

bool HwCodecConfigStore::ready() const {
    std::lock_guard lock(ready_mutex_);
    return ready_;
}

HwCodecConfigStore& hwcodec_config_store() {
    // Never destroyed: a thread still running at exit may ask for it.
    static HwCodecConfigStore* const store = new HwCodecConfigStore();
    return *store;
}

void set_hwcodec_config(std::string json_text) {
    hwcodec_config_store().set(std::move(json_text));
}

std::optional<HwCodecConfig> get_hwcodec_config() {
    return hwcodec_config_store().get();
}

bool hwcodec_config_ready() {
    return hwcodec_config_store().ready();
}

}  // namespace zarvo::common::hwcodec
