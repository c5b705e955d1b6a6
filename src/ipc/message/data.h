#pragma once
// Data: the local message set. Every message is one of these 57 variants, in declaration order
// (the position is the variant index); each line below is the one description of a variant -
// its name and its content shape - from which the reader of the text, the reader of a held
// value and the writer all follow, and with them what a missing "c" yields (a unit variant:
// the variant; an optional content: absent; anything else: rejected).
//
// A message travels under its name: the position of a Data variant is never read from or
// written to a socket. That of a variant of an enumeration a message carries can be: inside a
// content held because "c" came before "t", the array form may give the position in place of
// the name ([1,"Alt"] is KeyDown). Those orders are fixed below; a new variant goes at the end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel_common/src/config/config_types.h"
#include "qel_common/src/json/optional_box.h"
#include "qel_common/src/json/shape.h"
#include "qel_common/src/json/tagged_shape.h"
#include "src/ipc/message/config_content.h"
#include "src/ipc/message/fs_content.h"
#include "src/ipc/message/input_content.h"
#include "src/ipc/message/record_content.h"
#include "src/ipc/message/service_content.h"

namespace libkorvel::ipc {

// The option map of the configuration store, carried as it is.
using OptionMap = qel_common::config::OptionMap;

namespace data {

using namespace qel_common::json;  // shapes

using Login = Variant<"Login", Record<LoginRecord>>;
using ChatMessage = Variant<"ChatMessage", Record<ChatMessageRecord>>;
using SwitchPermission = Variant<"SwitchPermission", Record<SwitchPermissionRecord>>;
using SystemInfo = Variant<"SystemInfo", Optional<Text>>;
using ClickTime = Variant<"ClickTime", I64>;
using MouseMoveTime = Variant<"MouseMoveTime", I64>;
using Authorize = UnitVariant<"Authorize">;
using Close = UnitVariant<"Close">;
using UserSid = Variant<"UserSid", Optional<U32>>;
using OnlineStatus = Variant<"OnlineStatus", Optional<Tuple<I64, Bool>>>;
using Config = Variant<"Config", Tuple<Text, Optional<Text>>>;
using Options = Variant<"Options", Optional<Map<OptionMap, Text>>>;
using NatType = Variant<"NatType", Optional<I32>>;
using ConfirmedKey = Variant<"ConfirmedKey", Optional<Tuple<Bytes, Bytes>>>;
using RawMessage = Variant<"RawMessage", Bytes>;
using Socks = Variant<"Socks", Optional<Socks5ServerShape>>;
using FS = Variant<"FS", TaggedEnum<ipc::FS>>;
using Test = UnitVariant<"Test">;
// The two records are by far the largest content: held on the heap, so that Data stays small.
using SyncConfig = Variant<"SyncConfig", BoxedOptional<Tuple<ConfigShape, Config2Shape>>>;
using ClipboardFileEnabled = Variant<"ClipboardFileEnabled", Bool>;
using PrivacyModeState = Variant<"PrivacyModeState", Tuple<I32, PrivacyModeStateShape, Text>>;
using TestRendezvousServer = UnitVariant<"TestRendezvousServer">;
using Keyboard = Variant<"Keyboard", TaggedEnum<DataKeyboard>>;
using KeyboardResponse = Variant<"KeyboardResponse", TaggedEnum<DataKeyboardResponse>>;
using Mouse = Variant<"Mouse", TaggedEnum<DataMouse>>;
using Control = Variant<"Control", TaggedEnum<DataControl>>;
using Theme = Variant<"Theme", Text>;
using Language = Variant<"Language", Text>;
using Empty = UnitVariant<"Empty">;
using Disconnected = UnitVariant<"Disconnected">;
using DataPortableService = Variant<"DataPortableService", TaggedEnum<ipc::DataPortableService>>;
using SwitchSidesRequest = Variant<"SwitchSidesRequest", Text>;
using SwitchSidesBack = UnitVariant<"SwitchSidesBack">;
using UrlLink = Variant<"UrlLink", Text>;
using VoiceCallIncoming = UnitVariant<"VoiceCallIncoming">;
using StartVoiceCall = UnitVariant<"StartVoiceCall">;
using VoiceCallResponse = Variant<"VoiceCallResponse", Bool>;
using CloseVoiceCall = Variant<"CloseVoiceCall", Text>;
using FileTransferLog = Variant<"FileTransferLog", Tuple<Text, Text>>;
using CmErr = Variant<"CmErr", Text>;
using ReadJobInitResult = Variant<"ReadJobInitResult", Record<ReadJobInitResultRecord>>;
using FileBlockFromCM = Variant<"FileBlockFromCM", Record<FileBlockFromCMRecord>>;
using FileReadDone = Variant<"FileReadDone", Record<FileReadDoneRecord>>;
using FileReadError = Variant<"FileReadError", Record<FileReadErrorRecord>>;
using FileDigestFromCM = Variant<"FileDigestFromCM", Record<FileDigestFromCMRecord>>;
using AllFilesResult = Variant<"AllFilesResult", Record<AllFilesResultRecord>>;
using CheckHwcodec = UnitVariant<"CheckHwcodec">;
using VideoConnCount = Variant<"VideoConnCount", Optional<U64>>;
using WaylandScreencastRestoreToken = Variant<"WaylandScreencastRestoreToken", Tuple<Text, Text>>;
using HwCodecConfig = Variant<"HwCodecConfig", Optional<Text>>;
using RemoveTrustedDevices = Variant<"RemoveTrustedDevices", List<TextOrBytes>>;
using ClearTrustedDevices = UnitVariant<"ClearTrustedDevices">;
using InstallOption = Variant<"InstallOption", Optional<Tuple<Text, Text>>>;
using ControllingSessionCount = Variant<"ControllingSessionCount", U64>;
using SocksWs = Variant<"SocksWs", Optional<Tuple<Optional<Socks5ServerShape>, Text>>>;
using Whiteboard = Variant<"Whiteboard", Tuple<Text, TaggedEnum<CustomEvent>>>;
using ControlPermissionsRemoteModify = Variant<"ControlPermissionsRemoteModify", Optional<Bool>>;

}  // namespace data

using Data = std::variant<
    data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
    data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus,
    data::Config, data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks,
    data::FS, data::Test, data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState,
    data::TestRendezvousServer, data::Keyboard, data::KeyboardResponse, data::Mouse, data::Control,
    data::Theme, data::Language, data::Empty, data::Disconnected, data::DataPortableService,
    data::SwitchSidesRequest, data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming,
    data::StartVoiceCall, data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog,
    data::CmErr, data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone,
    data::FileReadError, data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec,
    data::VideoConnCount, data::WaylandScreencastRestoreToken, data::HwCodecConfig,
    data::RemoveTrustedDevices, data::ClearTrustedDevices, data::InstallOption,
    data::ControllingSessionCount, data::SocksWs, data::Whiteboard,
    data::ControlPermissionsRemoteModify>;

static_assert(std::variant_size_v<Data> == 57);

namespace data {

// Whether the variants of a tagged enumeration are named `names`, in this order.
template <typename Enumeration, std::size_t N>
constexpr bool declared_in_order(const std::array<std::string_view, N>& names) {
    using Tagged = json::TaggedEnum<Enumeration>;
    if (Tagged::N != N)
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (Tagged::names.name(i) != names[i])
            return false;
    }
    return true;
}

static_assert(declared_in_order<ipc::FS, 18>({"ReadEmptyDirs", "ReadDir", "RemoveDir", "RemoveFile",
                                              "CreateDir", "NewWrite", "CancelWrite", "WriteBlock",
                                              "WriteDone", "WriteError", "WriteOffset",
                                              "CheckDigest", "SendConfirm", "Rename", "ReadFile",
                                              "CancelRead", "SendConfirmForRead", "ReadAllFiles"}));
static_assert(declared_in_order<DataKeyboard, 5>({"Sequence", "KeyDown", "KeyUp", "KeyClick",
                                                  "GetKeyState"}));
static_assert(declared_in_order<DataKeyboardResponse, 1>({"GetKeyState"}));
static_assert(declared_in_order<DataMouse, 8>({"MoveTo", "MoveRelative", "Down", "Up", "Click",
                                               "ScrollX", "ScrollY", "Refresh"}));
static_assert(declared_in_order<DataControl, 1>({"Resolution"}));
static_assert(declared_in_order<ipc::DataPortableService, 9>({"Ping", "Pong", "ConnCount", "Mouse",
                                                              "Pointer", "Key", "RequestStart",
                                                              "WillClose", "CmShowElevation"}));
static_assert(declared_in_order<PrivacyModeStateShape::Tagged::value_type, 3>(
    {"OffSucceeded", "OffByPeer", "OffUnknown"}));
static_assert(declared_in_order<CustomEvent, 3>({"Cursor", "Clear", "Exit"}));

}  // namespace data

using DataShape = json::TaggedEnum<Data>;

// The variant's name, as written under "t".
std::string_view data_variant_name(const Data& message);

}  // namespace libkorvel::ipc
