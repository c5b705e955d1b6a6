#include "src/ipc/dispatch/ipc_dispatcher.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <variant>

#include "qel_common/src/config/config.h"
#include "qel_common/src/config/config_identity.h"
#include "qel_common/src/config/config_local.h"
#include "qel_common/src/config/config_paths.h"
#include "qel_common/src/config/config_proxy.h"
#include "qel_common/src/config/config_servers.h"
#include "qel_common/src/config/options.h"
#include "qel_common/src/config/system_user.h"
#include "qel_common/src/config/trusted_devices.h"
#include "qel_common/src/log.h"
#include "qel_common/src/run_to_completion.h"
#include "qel_common/src/source_site.h"
#include "qel_common/src/utf8.h"
#include "src/ipc/dispatch/close_and_relaunch.h"
#include "src/ipc/dispatch/config_items.h"
#include "src/ipc/dispatch/dispatcher_state.h"
#include "src/ipc/dispatch/option_reactions.h"
#include "src/ipc/dispatch/text_forms.h"
#include "src/ipc/message/data_json.h"
#include "src/ipc/wire/ipc_replies.h"
#include "src/ipc/wire/socks_ws_fetch.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/probes/latency_probe.h"
#include "src/probes/nat_type_probe.h"
#include "src/probes/network_probe_settings.h"
#include "src/rendezvous_mediator/restart_flags.h"
#include "zarvo/src/hwcodec/hwcodec_check.h"
#include "zarvo/src/hwcodec/hwcodec_config.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

namespace cfg = qel_common::config;
namespace hwcodec = zarvo::common::hwcodec;
using boost::asio::awaitable;

namespace {

// Queues one reply for the serving loop to write; a failure is logged with the place of the send
// (once per connection) and changes nothing else: the next read on the connection decides its
// fate.
void reply(IpcConnection& connection, const Data& message, SendSite where = SendSite::current()) {
    // The text is encoded into memory the thread keeps, so a small reply allocates nothing; the
    // memory of a large one is given back.
    constexpr size_t kKeptCapacity = 64 * 1024;
    thread_local std::string text;
    encode_data_json(message, text);
    queue_reply(connection, text, where);
    if (text.capacity() > kKeptCapacity)
        text = std::string();
}

// The text of a reply made from a value the store shares, encoded again only when the store
// holds another value: a map of hundreds of options or a list of a thousand trusted devices
// costs its encoding once, not per query.
template <typename Value>
class EncodedReply {
  public:
    using Make = Data (*)(const Value&);
    explicit EncodedReply(Make make) : make_(make) {}

    std::shared_ptr<const std::string> text(std::shared_ptr<const Value> value) {
        std::lock_guard lock(mutex_);
        if (value != value_) {
            // Holding the value keeps its address from being reused by a later one.
            const Data answer = make_(*value);
            text_ = std::make_shared<const std::string>(encode_data_json(answer));
            value_ = std::move(value);
        }
        return text_;
    }

  private:
    Make make_;
    std::mutex mutex_;
    std::shared_ptr<const Value> value_;
    std::shared_ptr<const std::string> text_;
};

// The `Options` reply with the effective map.
std::shared_ptr<const std::string> effective_options_reply() {
    static auto* reply = new EncodedReply<cfg::OptionMap>(
        [](const cfg::OptionMap& map) -> Data { return data::Options{map}; });
    return reply->text(cfg::shared_effective_options());
}

// The `Config` reply for "trusted-devices", the list's JSON text in a JSON string.
std::shared_ptr<const std::string> trusted_devices_reply() {
    static auto* reply = new EncodedReply<std::string>([](const std::string& list) -> Data {
        return data::Config{std::pair(std::string("trusted-devices"), std::optional(list))};
    });
    return reply->text(cfg::shared_trusted_devices_json());
}

// The text of the `SyncConfig` reply with both records, encoded again only when one of them has
// changed: with thousands of options it costs copies and an encoding far above the frame's own.
std::shared_ptr<const std::string> sync_config_reply() {
    struct Encoded {
        std::mutex mutex;
        std::pair<uint64_t, uint64_t> changes;
        std::shared_ptr<const std::string> json;
    };
    static Encoded* encoded = new Encoded;
    const auto changes = cfg::record_change_counts();
    std::lock_guard lock(encoded->mutex);
    if (!encoded->json || changes != encoded->changes) {
        cfg::RecordsSnapshot records = cfg::records_snapshot();
        encoded->changes = {records.config_changes, records.config2_changes};
        Data answer =
            data::SyncConfig{std::pair(std::move(records.config), std::move(records.config2))};
        encoded->json = std::make_shared<const std::string>(encode_data_json(answer));
    }
    return encoded->json;
}

std::string utf8_path_text(const std::filesystem::path& path) {
    std::string text = path.native();
    return qel_common::is_valid_utf8(text) ? text : std::string();
}

template <typename Message, typename... Listed>
constexpr bool is_one_of = (std::is_same_v<Message, Listed> || ...);

// The variants of the parts of the product that this service does not contain (login and chat of
// the connection manager, input and file transfer of a session, voice calls, the portable
// service, ...): released without any effect and unanswered. A variant that is neither listed
// here nor has a handler of its own below does not compile.
template <typename Message>
concept Dropped = is_one_of<
    Message, data::Login, data::ChatMessage, data::SwitchPermission, data::Authorize, data::UserSid,
    data::RawMessage, data::FS, data::Test, data::ClipboardFileEnabled, data::PrivacyModeState,
    data::Keyboard, data::KeyboardResponse, data::Mouse, data::Control, data::Theme, data::Language,
    data::Empty, data::Disconnected, data::DataPortableService, data::SwitchSidesBack,
    data::UrlLink, data::VoiceCallIncoming, data::StartVoiceCall, data::VoiceCallResponse,
    data::CloseVoiceCall, data::FileTransferLog, data::CmErr, data::ReadJobInitResult,
    data::FileBlockFromCM, data::FileReadDone, data::FileReadError, data::FileDigestFromCM,
    data::AllFilesResult, data::InstallOption, data::ControllingSessionCount, data::Whiteboard>;

template <Dropped Message>
void handle(Message, IpcConnection&) {}

void handle(data::SystemInfo, IpcConnection& connection) {
    reply(connection,
          data::SystemInfo{fmt::format(
              "log_path: {}, config: {}, username: {}", utf8_path_text(cfg::log_folder()),
              utf8_path_text(cfg::config_file_path("")), cfg::current_user_name())});
}

void handle(data::ClickTime, IpcConnection& connection) {
    reply(connection, data::ClickTime{last_click_time().load()});
}

void handle(data::MouseMoveTime, IpcConnection& connection) {
    reply(connection, data::MouseMoveTime{last_mouse_move_time().load()});
}

awaitable<void> handle(data::Close, IpcConnection& connection) {
    // The process ends inside the close steps: the replies to the requests before it go first.
    co_await flush_replies(connection);
    co_await handle_close_message();
}

void handle(data::OnlineStatus, IpcConnection& connection) {
    reply(connection,
          data::OnlineStatus{std::pair(highest_server_latency(), cfg::key_confirmed())});
}

void handle(data::Config message, IpcConnection& connection) {
    auto& [name, value] = message.value;
    if (value) {
        set_config_item(name, *value);
        return;
    }
    if (name == "trusted-devices") {
        queue_reply(connection, *trusted_devices_reply());
        return;
    }
    std::optional<std::string> found = config_item_value(name);
    reply(connection, data::Config{std::pair(std::move(name), std::move(found))});
}

void handle(data::Options message, IpcConnection& connection) {
    if (!message.value) {
        const std::shared_ptr<const std::string> json = effective_options_reply();
        queue_reply(connection, *json);
        return;
    }
    RestartOptionSnapshot snapshot = snapshot_restart_options();
    bool was_direct = qel_common::config::is_direct_connection();
    if (auto backend = find_privacy_mode_impl_option(*message.value))
        privacy_mode::switch_privacy_backend(*backend);
    cfg::replace_stored_options(std::move(*message.value));
    reply(connection, data::Options{std::nullopt});
    common::retest_nat_if_direct_changed(was_direct);
    apply_option_changes(std::move(snapshot));
}

void handle(data::NatType, IpcConnection& connection) {
    reply(connection, data::NatType{cfg::nat_type()});
}

void handle(data::ConfirmedKey message, IpcConnection& connection) {
    if (message.value)
        return;
    std::optional<cfg::KeyPair> pair;
    if (cfg::key_confirmed())
        pair = cfg::key_pair();
    reply(connection, data::ConfirmedKey{std::move(pair)});
}

void handle(data::Socks message, IpcConnection& connection) {
    if (!message.value) {
        reply(connection, data::Socks{cfg::proxy_settings()});
        return;
    }
    bool was_direct = qel_common::config::is_direct_connection();
    if (message.value->proxy.empty())
        cfg::store_proxy_settings(std::nullopt);
    else
        cfg::store_proxy_settings(std::move(*message.value));
    rendezvous_mediator::request_rendezvous_restart();
    QLOG_INFO("socks updated");
    common::retest_nat_if_direct_changed(was_direct);
}

void handle(data::SyncConfig message, IpcConnection& connection) {
    if (!message.value) {
        const std::shared_ptr<const std::string> json = sync_config_reply();
        queue_reply(connection, *json);
        return;
    }
    RestartOptionSnapshot snapshot = snapshot_restart_options();
    cfg::replace_config(std::move(message.value->first));
    cfg::replace_config2(std::move(message.value->second));
    reply(connection, data::SyncConfig{std::nullopt});
    apply_option_changes(std::move(snapshot));
}

void handle(data::TestRendezvousServer, IpcConnection&) {
    common::start_latency_test_thread();
}

void handle(data::SwitchSidesRequest message, IpcConnection& connection) {
    Uuid uuid = record_switch_sides_request(message.value);
    reply(connection, data::SwitchSidesRequest{uuid_to_text(uuid)});
}

void handle(data::CheckHwcodec, IpcConnection&) {
    hwcodec::check_hwcodec();
}

void handle(data::VideoConnCount message, IpcConnection& connection) {
    if (message.value)
        return;
    reply(connection, data::VideoConnCount{video_connection_count()});
}

void handle(data::WaylandScreencastRestoreToken message, IpcConnection& connection) {
    auto& [key, request] = message.value;
    if (request == "get") {
        std::string value = local_option_with_punch_default(key);
        reply(connection, data::WaylandScreencastRestoreToken{std::pair(std::move(key), value)});
    } else if (request == "clear") {
        cfg::store_local_option(key, "");
        reply(connection,
              data::WaylandScreencastRestoreToken{std::pair(std::move(key), std::string())});
    }
}

void handle(data::HwCodecConfig message, IpcConnection& connection) {
    if (message.value) {
        hwcodec::set_hwcodec_config(std::move(*message.value));
        return;
    }
    std::optional<std::string> text;
    if (auto record = hwcodec::get_hwcodec_config()) {
        auto json = hwcodec::hwcodec_config_to_json(*record);
        text = json.ok() ? std::move(json).value() : std::string();
    }
    reply(connection, data::HwCodecConfig{std::move(text)});
}

void handle(data::RemoveTrustedDevices message, IpcConnection&) {
    cfg::remove_trusted_devices(std::move(message.value));
}

void handle(data::ClearTrustedDevices, IpcConnection&) {
    cfg::store_trusted_devices({});
}

void handle(data::SocksWs message, IpcConnection& connection) {
    if (message.value)
        return;
    reply(connection,
          data::SocksWs{std::pair(cfg::proxy_settings(), cfg::option_value("allow-websocket"))});
}

void handle(data::ControlPermissionsRemoteModify, IpcConnection& connection) {
    reply(connection, data::ControlPermissionsRemoteModify{remote_modify_permission_state()});
}

template <typename Message>
concept Handled = requires(Message message, IpcConnection& connection) {
    handle(std::move(message), connection);
};

}  // namespace

awaitable<void> dispatch_ipc_message(Data message, IpcConnection& connection) {
    return std::visit(
        [&connection](auto&& alternative) -> awaitable<void> {
            static_assert(Handled<std::remove_cvref_t<decltype(alternative)>>,
                          "a message needs a handle() of its own or a place among the Dropped");
            using Returned = decltype(handle(std::move(alternative), connection));
            if constexpr (std::is_void_v<Returned>) {
                handle(std::move(alternative), connection);
                return {};
            } else {
                return handle(std::move(alternative), connection);
            }
        },
        std::move(message));
}

qel_common::Result<void> serve_ipc(const std::string& postfix) {
    // The hardware-codec check's copy of this program leaves the socket to the service: it
    // neither removes a socket file that it finds, stale or not, nor binds one of its own. It
    // fails as the listener of a second copy does, with the listener's line.
    if (hwcodec::started_for_hwcodec_check()) {
        qel_common::Error error(qel_common::ErrorKind::AddrInUse,
                                "the hardware-codec check leaves the socket to the service");
        QLOG_ERROR("Failed to start ipc{} server at path {}: {}", postfix,
                   cfg::ipc_socket_path(postfix), error.message());
        return error;
    }
    // The NAT test asks the GUI for its proxy settings first; the query is the service's, since
    // it owns the connection to the GUI's socket.
    common::use_gui_proxy_query(
        [] { qel_common::run_to_completion(fetch_socks_and_websocket_option()); });
    return serve_ipc(postfix, dispatch_ipc_message);
}

}  // namespace libkorvel::ipc
