// The reactions to a change of the stored options, over options of the test's own: which change
// restarts the rendezvous side, which empties the TLS caches, which goes to the audio service.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "qel_common/src/tls/tls_caches.h"
#include "src/ipc/dispatch/option_reactions.h"
#include "src/rendezvous_mediator/restart_flags.h"
#include "src/server/audio_service/audio_restart.h"
#include "testsupport/log_capture.h"

namespace libkorvel::ipc {
namespace {

using qel_common::config::OptionMap;

struct FakeOptions {
    OptionMap options;
    std::vector<std::string> servers;

    OptionReader reader() {
        return {[this](const std::string& key) {
                    auto found = options.find(key);
                    return found == options.end() ? std::string() : found->second;
                },
                [this] { return servers; }};
    }
};

void reset_flags() {
    for (auto& flag : rendezvous_mediator::rendezvous_restart_flags())
        flag.store(false);
    server::audio_service::audio_restart_flag().store(false);
}

bool rendezvous_flags_set() {
    auto& flags = rendezvous_mediator::rendezvous_restart_flags();
    EXPECT_EQ(flags[0].load(), flags[1].load()) << "the two flags are always set together";
    return flags[0].load();
}

void fill_tls_caches() {
    auto& types = qel_common::tls::tls_type_cache();
    auto& invalid = qel_common::tls::tls_accept_invalid_cache();
    std::unique_lock a(types.mutex);
    types.map["example.test:443"] = qel_common::tls::TlsType::BuiltinTls;
    a.unlock();
    std::unique_lock b(invalid.mutex);
    invalid.map["example.test:443"] = true;
}

bool tls_caches_empty() {
    auto& types = qel_common::tls::tls_type_cache();
    auto& invalid = qel_common::tls::tls_accept_invalid_cache();
    std::shared_lock a(types.mutex);
    std::shared_lock b(invalid.mutex);
    return types.map.empty() && invalid.map.empty();
}

struct ChangeCase {
    const char* name;
    OptionMap before;
    std::vector<std::string> servers_before;
    OptionMap after;
    std::vector<std::string> servers_after;
    bool restart;
    bool tls_cleared;
    bool audio_restart;
};

void PrintTo(const ChangeCase& c, std::ostream* out) {
    *out << c.name;
}

class OptionChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(OptionChange, ReactsToExactlyTheChangedOptions) {
    const ChangeCase& c = GetParam();
    // A recorded voice-call input that equals the value before, so only a change reaches it.
    server::audio_service::set_voice_call_input(std::string());
    reset_flags();
    fill_tls_caches();

    FakeOptions options{c.before, c.servers_before};
    korvel::testing::LogCapture log;
    RestartOptionSnapshot snapshot = snapshot_restart_options(options.reader());
    options.options = c.after;
    options.servers = c.servers_after;
    apply_option_changes(std::move(snapshot), options.reader());

    EXPECT_EQ(rendezvous_flags_set(), c.restart);
    EXPECT_EQ(log.count("server restart"), c.restart ? 1u : 0u);
    EXPECT_EQ(tls_caches_empty(), c.tls_cleared);
    EXPECT_EQ(server::audio_service::audio_restart_flag().load(), c.audio_restart);
    EXPECT_EQ(log.count("restart the audio service, freezing now..."), c.audio_restart ? 1u : 0u);
    for (const auto& record : log.records()) {
        if (record.message == "server restart")
            EXPECT_EQ(record.target, "libkorvel::rendezvous_mediator");
        else
            EXPECT_EQ(record.target, "libkorvel::server::audio_service");
        EXPECT_EQ(record.level, qel_common::log::Level::Info);
    }
}

const std::vector<std::string> two_servers = {"a.test", "b.test"};
const std::vector<std::string> swapped_servers = {"b.test", "a.test"};

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionChange,
    ::testing::Values(
        ChangeCase{"nothing_changed",
                   {{"stop-service", "N"}},
                   two_servers,
                   {{"stop-service", "N"}},
                   two_servers,
                   false,
                   false,
                   false},
        ChangeCase{"tls_fallback_only",
                   {},
                   {},
                   {{"allow-insecure-tls-fallback", "Y"}},
                   {},
                   true,
                   true,
                   false},
        ChangeCase{"tls_fallback_with_other_changes_restarts_once",
                   {{"allow-insecure-tls-fallback", "Y"}},
                   two_servers,
                   {{"allow-insecure-tls-fallback", "N"}, {"disable-udp", "Y"}},
                   swapped_servers,
                   true,
                   true,
                   false},
        ChangeCase{"stop_service", {}, {}, {{"stop-service", "Y"}}, {}, true, false, false},
        ChangeCase{"server_order_only", {}, two_servers, {}, swapped_servers, true, false, false},
        ChangeCase{"server_list_longer",
                   {},
                   two_servers,
                   {},
                   {"a.test", "b.test", "c.test"},
                   true,
                   false,
                   false},
        ChangeCase{"allow_websocket", {}, {}, {{"allow-websocket", "Y"}}, {}, true, false, false},
        ChangeCase{"disable_udp",
                   {{"disable-udp", "N"}},
                   {},
                   {{"disable-udp", "Y"}},
                   {},
                   true,
                   false,
                   false},
        ChangeCase{
            "api_server", {}, {}, {{"api-server", "http://127.0.0.1:1"}}, {}, true, false, false},
        ChangeCase{"audio_input_only", {}, {}, {{"audio-input", "Mic"}}, {}, false, false, true},
        ChangeCase{"empty_option_removed_is_no_change",
                   {{"api-server", ""}},
                   {},
                   {},
                   {},
                   false,
                   false,
                   false},
        ChangeCase{
            "unrelated_option", {}, {}, {{"enable-keyboard", "N"}}, {}, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceCallInput, ChangeReachesTheAudioServiceRecordOnce) {
    server::audio_service::set_voice_call_input(std::string("Headset"));
    reset_flags();
    korvel::testing::LogCapture log;

    // The option moves to the value that the record already holds: nothing to tell.
    FakeOptions options{{{"voice-call-input", "Old"}}, {}};
    RestartOptionSnapshot snapshot = snapshot_restart_options(options.reader());
    options.options["voice-call-input"] = "Headset";
    apply_option_changes(std::move(snapshot), options.reader());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(server::audio_service::audio_restart_flag().load());

    // A real change: recorded, one audio line, the audio flag.
    snapshot = snapshot_restart_options(options.reader());
    options.options["voice-call-input"] = "Speaker";
    apply_option_changes(std::move(snapshot), options.reader());
    EXPECT_EQ(server::audio_service::current_voice_call_input(), "Speaker");
    EXPECT_EQ(log.count("restart the audio service, freezing now..."), 1u);
    EXPECT_TRUE(server::audio_service::audio_restart_flag().load());
    EXPECT_FALSE(rendezvous_flags_set());

    // Removing the option records the empty text, which differs from the absent record.
    snapshot = snapshot_restart_options(options.reader());
    options.options.erase("voice-call-input");
    apply_option_changes(std::move(snapshot), options.reader());
    EXPECT_EQ(server::audio_service::current_voice_call_input(), std::optional<std::string>(""));
}

TEST(VoiceCallInput, AbsentAndEmptyAreDifferentRecords) {
    server::audio_service::set_voice_call_input(std::nullopt);
    korvel::testing::LogCapture log;
    server::audio_service::set_voice_call_input(std::nullopt);
    EXPECT_TRUE(log.messages().empty());
    server::audio_service::set_voice_call_input(std::string());
    EXPECT_EQ(log.count("restart the audio service, freezing now..."), 1u);
    EXPECT_EQ(server::audio_service::current_voice_call_input(), std::optional<std::string>(""));
}

TEST(PrivacyModeImplOption, FoundOnlyUnderItsExactKey) {
    EXPECT_EQ(find_privacy_mode_impl_option({{"privacy-mode-impl-key", "privacy_mode_impl_macos"}}),
              "privacy_mode_impl_macos");
    EXPECT_EQ(find_privacy_mode_impl_option({{"privacy-mode-impl-key", ""}}), "");
    EXPECT_EQ(find_privacy_mode_impl_option({{"privacy_mode_impl_key", "x"}}), std::nullopt);
    EXPECT_EQ(find_privacy_mode_impl_option({}), std::nullopt);
}

}  // namespace
}  // namespace libkorvel::ipc
