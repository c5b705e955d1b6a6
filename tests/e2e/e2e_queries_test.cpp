// The real service binary, started with a home and an application name of its own, asked over
// its socket by a client with its own frame writer: every query of the dispatch table and its
// exact reply, the `Config` items, option storage, record synchronisation, pipelining and frames
// that are not messages.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <re2/re2.h>

#include <fstream>

#include "testsupport/isolated_service.h"
#include "testsupport/temp_home.h"

namespace korvel::e2e {
namespace {

using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::read_file;
using korvel::testing::request;
using namespace std::chrono_literals;

// Looks the effective user up in the password database and falls back to "Unknown" when there is
// no entry. The name is copied into the returned string at once, because `getpwuid` hands out
// static storage that a later lookup may overwrite. The start log check and the expected
// `SystemInfo` reply both build on this value.
std::string user_name() {
    passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "Unknown";
}

// One service for the whole suite; tests that change state put it back or look only at what
// they changed.
class ServiceQueries : public ::testing::Test {
  protected:
    // Every level is written, so the log checks below cover trace and debug lines too.
    static void SetUpTestSuite() {
        IsolatedServiceOptions options;
        options.environment["KORVEL_LOG"] = "trace";
        service_ = new IsolatedService(options);
    }
    // Runs after the last test of the suite. The pointer is static and raw, so nothing else would
    // end the service.
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    // Each test gets a connection of its own to the shared service, so a reply left unread by one
    // test cannot be taken for an answer in the next. A fatal failure here keeps the test body
    // from running with an empty `client_`.
    void SetUp() override {
        auto client = service_->connect();
        ASSERT_TRUE(client) << service_->console_text();
        client_.emplace(std::move(*client));
    }

    // One request, one reply. Without a reply it returns a text that equals no expected JSON, so
    // the comparison fails and shows the cause. Messages that the service does not answer go
    // through `send_frame` instead; the next `ask` on the same connection then also proves that
    // they stayed silent.
    std::string ask(const std::string& text) {
        auto reply = korvel::testing::request(*client_, text);
        return reply.value_or("<no reply>");
    }

    // Shared by the whole suite, and with it the stored id, passwords, options and log. A test
    // that counts log lines has to compare with a count taken at its own start.
    static IsolatedService* service_;
    // Empty until `SetUp` has connected, hence optional.
    std::optional<FrameClient> client_;
};

IsolatedService* ServiceQueries::service_ = nullptr;

TEST_F(ServiceQueries, StartsWithTheUserNameAndTheSocketAndWritesThePidFile) {
    EXPECT_TRUE(service_->wait_for_log("Username: " + user_name()));
    EXPECT_TRUE(
        service_->wait_for_log("Started ipc_service server at path: " + service_->socket_path()));
    // The start line is logged just before the pid file is written, so the file may lag it.
    const std::string pid_file = service_->socket_path() + ".pid";
    // The wait covers the lag. The comparison after it demands the bare process number as the
    // whole content, so even a trailing newline would fail.
    EXPECT_TRUE(korvel::testing::wait_for_text(pid_file, std::to_string(service_->pid())));
    EXPECT_EQ(read_file(pid_file), std::to_string(service_->pid()));
}

// `name` only labels a failure. `reply` is compared byte for byte, so member order and spacing of
// the JSON are part of what is tested.
struct QueryCase {
    const char* name;
    std::string request;
    std::string reply;
};

// Expects the state of a fresh service: no options, no permanent password, an unconfirmed key. It
// therefore has to run before the tests that store such values, which holds in the default order
// of definition. `ConfigItemsAreSetByNameAndLoggedWithoutTheirValues`, for one, leaves a password
// and a PIN behind.
TEST_F(ServiceQueries, EveryQueryGetsItsExactReply) {
    const std::string app = service_->app_name();
    // The expected text is pasted into the JSON reply unescaped, which works as long as the home
    // path, application name and user name hold no quote or backslash.
    const std::string system_info =
        "log_path: " + service_->home().string() + "/Library/Logs/" + app +
        ", config: " + (service_->config_folder() / (app + ".toml")).string() +
        ", username: " + user_name();
    // Several queries appear both bare and with content, to show that the content is ignored:
    // `ClickTime` with 5 still answers 0, and `OnlineStatus` with `[9,true]` still answers
    // `[0,false]`. `Config` names are case-sensitive: "ID" is unknown and gives null, while "id"
    // has a value. A known but empty item such as "unlock-pin" gives "" instead of null.
    const std::vector<QueryCase> cases = {
        {"system_info", R"({"t":"SystemInfo"})",
         R"({"t":"SystemInfo","c":")" + system_info + "\"}"},
        {"system_info_with_content", R"({"t":"SystemInfo","c":"x"})",
         R"({"t":"SystemInfo","c":")" + system_info + "\"}"},
        {"click_time", R"({"t":"ClickTime","c":5})", R"({"t":"ClickTime","c":0})"},
        {"mouse_move_time", R"({"t":"MouseMoveTime","c":-7})", R"({"t":"MouseMoveTime","c":0})"},
        {"online_status", R"({"t":"OnlineStatus"})", R"({"t":"OnlineStatus","c":[0,false]})"},
        {"online_status_with_content", R"({"t":"OnlineStatus","c":[9,true]})",
         R"({"t":"OnlineStatus","c":[0,false]})"},
        {"options", R"({"t":"Options"})", R"({"t":"Options","c":{}})"},
        {"options_null", R"({"t":"Options","c":null})", R"({"t":"Options","c":{}})"},
        {"nat_type", R"({"t":"NatType"})", R"({"t":"NatType","c":0})"},
        {"nat_type_with_content", R"({"t":"NatType","c":2})", R"({"t":"NatType","c":0})"},
        {"confirmed_key_unconfirmed", R"({"t":"ConfirmedKey"})",
         R"({"t":"ConfirmedKey","c":null})"},
        {"video_conn_count", R"({"t":"VideoConnCount"})", R"({"t":"VideoConnCount","c":0})"},
        {"wayland_get_punch_default",
         R"({"t":"WaylandScreencastRestoreToken","c":["enable-udp-punch","get"]})",
         R"({"t":"WaylandScreencastRestoreToken","c":["enable-udp-punch","N"]})"},
        {"wayland_get_ipv6_punch_default",
         R"({"t":"WaylandScreencastRestoreToken","c":["enable-ipv6-punch","get"]})",
         R"({"t":"WaylandScreencastRestoreToken","c":["enable-ipv6-punch","N"]})"},
        {"wayland_get_other", R"({"t":"WaylandScreencastRestoreToken","c":["k","get"]})",
         R"({"t":"WaylandScreencastRestoreToken","c":["k",""]})"},
        {"wayland_clear", R"({"t":"WaylandScreencastRestoreToken","c":["k","clear"]})",
         R"({"t":"WaylandScreencastRestoreToken","c":["k",""]})"},
        {"hwcodec_config", R"({"t":"HwCodecConfig"})", R"({"t":"HwCodecConfig","c":null})"},
        {"remote_modify", R"({"t":"ControlPermissionsRemoteModify"})",
         R"({"t":"ControlPermissionsRemoteModify","c":null})"},
        {"remote_modify_with_content", R"({"t":"ControlPermissionsRemoteModify","c":true})",
         R"({"t":"ControlPermissionsRemoteModify","c":null})"},
        {"config_unknown_name", R"({"t":"Config","c":["ID",null]})",
         R"({"t":"Config","c":["ID",null]})"},
        {"config_fingerprint_unconfirmed", R"({"t":"Config","c":["fingerprint",null]})",
         R"({"t":"Config","c":["fingerprint",null]})"},
        {"config_hide_cm_customised_name", R"({"t":"Config","c":["hide_cm",null]})",
         R"({"t":"Config","c":["hide_cm","false"]})"},
        {"config_unlock_pin", R"({"t":"Config","c":["unlock-pin",null]})",
         R"({"t":"Config","c":["unlock-pin",""]})"},
        {"config_trusted_devices", R"({"t":"Config","c":["trusted-devices",null]})",
         R"({"t":"Config","c":["trusted-devices","[]"]})"},
        {"config_voice_call_input_unset", R"({"t":"Config","c":["voice-call-input",null]})",
         R"({"t":"Config","c":["voice-call-input",null]})"},
        {"config_rendezvous_server", R"({"t":"Config","c":["rendezvous_server",null]})",
         R"({"t":"Config","c":["rendezvous_server","127.0.0.1:21116,127.0.0.1"]})"},
        {"config_rendezvous_servers", R"({"t":"Config","c":["rendezvous_servers",null]})",
         R"({"t":"Config","c":["rendezvous_servers","127.0.0.1"]})"},
        {"config_permanent_password_unset", R"({"t":"Config","c":["permanent-password",null]})",
         R"({"t":"Config","c":["permanent-password",""]})"},
    };
    for (const QueryCase& c : cases)
        EXPECT_EQ(ask(c.request), c.reply) << c.name;
}

// These values differ from run to run, so the test checks their form with a pattern and then asks
// again to see whether they are kept or made anew.
TEST_F(ServiceQueries, GeneratedValuesHaveTheirFormAndStay) {
    std::string id_reply = ask(R"({"t":"Config","c":["id",null]})");
    std::string id;
    ASSERT_TRUE(RE2::FullMatch(id_reply, R"re(\{"t":"Config","c":\["id","([^"]+)"\]\})re", &id))
        << id_reply;
    // The second reply must equal the first: the id is not generated per query.
    EXPECT_EQ(ask(R"({"t":"Config","c":["id",null]})"), id_reply);

    std::string salt_reply = ask(R"({"t":"Config","c":["salt",null]})");
    // At least six characters, lower-case letters and digits only.
    EXPECT_TRUE(RE2::FullMatch(salt_reply, R"re(\{"t":"Config","c":\["salt","[0-9a-z]{6,}"\]\})re"))
        << salt_reply;
    EXPECT_EQ(ask(R"({"t":"Config","c":["salt",null]})"), salt_reply);

    // The pattern is that of a random UUID: the third group starts with the version digit 4 and
    // the fourth with 8, 9, a or b, the variant bits.
    std::string uuid = ask(R"({"t":"SwitchSidesRequest","c":"peer-1"})");
    EXPECT_TRUE(RE2::FullMatch(
        uuid,
        R"re(\{"t":"SwitchSidesRequest","c":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re"))
        << uuid;
    // Unlike the id and the salt, this value is new for each request, even when the peer named is
    // the same.
    EXPECT_NE(ask(R"({"t":"SwitchSidesRequest","c":"peer-1"})"), uuid);

    // The form is left open, any non-empty text without a quote. Reading it twice gives the same
    // password, so a query does not renew it; only the set in a later test does.
    std::string temporary = ask(R"({"t":"Config","c":["temporary-password",null]})");
    EXPECT_TRUE(
        RE2::FullMatch(temporary, R"re(\{"t":"Config","c":\["temporary-password","[^"]+"\]\})re"))
        << temporary;
    EXPECT_EQ(ask(R"({"t":"Config","c":["temporary-password",null]})"), temporary);
}

TEST_F(ServiceQueries, DroppedVariantsAreNeverAnswered) {
    // Each dropped message is followed by a query: the next frame back must be that query's.
    const std::vector<std::string> dropped = {
        R"({"t":"Login","c":{"id":1,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"p","name":"n","authorized":true,"port_forward":"","keyboard":true,"clipboard":true,"audio":true,"file":true,"file_transfer_enabled":true,"restart":true,"recording":false,"block_input":false,"from_switch":false}})",
        R"({"t":"ChatMessage","c":{"text":"hi"}})",
        R"({"t":"SwitchPermission","c":{"name":"n","enabled":true}})",
        R"({"t":"Authorize"})",
        R"({"t":"UserSid","c":5})",
        R"({"t":"ConfirmedKey","c":[[1,2],[3]]})",
        R"({"t":"RawMessage","c":[1,2,3]})",
        R"({"t":"Test"})",
        R"({"t":"ClipboardFileEnabled","c":true})",
        R"({"t":"Theme","c":"dark"})",
        R"({"t":"Language","c":"en"})",
        R"({"t":"Empty"})",
        R"({"t":"Disconnected"})",
        R"({"t":"SwitchSidesBack"})",
        R"({"t":"UrlLink","c":"korvel://x"})",
        R"({"t":"VoiceCallIncoming"})",
        R"({"t":"StartVoiceCall"})",
        R"({"t":"VoiceCallResponse","c":false})",
        R"({"t":"CloseVoiceCall","c":"x"})",
        R"({"t":"FileTransferLog","c":["a","b"]})",
        R"({"t":"CmErr","c":"e"})",
        R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":[1]}}})",
        R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})",
        R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}})",
        R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"x","conn_id":3}})",
        R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":3,"file_size":4,"is_resume":false,"conn_id":5}})",
        R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p","result":{"Err":"x"}}})",
        R"({"t":"CheckHwcodec"})",
        R"({"t":"VideoConnCount","c":3})",
        R"({"t":"WaylandScreencastRestoreToken","c":["k","other"]})",
        R"({"t":"InstallOption","c":["a","b"]})",
        R"({"t":"ControllingSessionCount","c":2})",
        R"({"t":"SocksWs","c":[null,"Y"]})",
        R"({"t":"TestRendezvousServer"})",
    };
    // If a message were answered, its reply would be the first frame read by `ask`, and the
    // comparison would fail with that message as the label. Some variants are dropped only in this
    // form: `VideoConnCount` with content is silent while the bare one is answered, and
    // `WaylandScreencastRestoreToken` answers "get" and "clear" but not "other".
    for (const std::string& message : dropped) {
        ASSERT_TRUE(client_->send_frame(message));
        EXPECT_EQ(ask(R"({"t":"NatType"})"), R"({"t":"NatType","c":0})") << message;
    }
}

// All five requests are joined into one buffer and sent together, so the service may find several
// frames in a single read. It must split them and keep their order.
TEST_F(ServiceQueries, PipelinedRequestsAreAnsweredInOrder) {
    std::string burst;
    for (const char* request : {R"({"t":"Config","c":["a",null]})", R"({"t":"NatType"})",
                                R"({"t":"Config","c":["b",null]})", R"({"t":"ClickTime","c":1})",
                                R"({"t":"Config","c":["c",null]})"})
        burst += korvel::testing::frame_bytes(request);
    ASSERT_TRUE(client_->send_raw(burst));
    // The unknown names "a", "b" and "c" come back in their replies and so mark the position of
    // each request; the two other queries between them would show up at once if replies were
    // swapped.
    for (const char* expected : {R"({"t":"Config","c":["a",null]})", R"({"t":"NatType","c":0})",
                                 R"({"t":"Config","c":["b",null]})", R"({"t":"ClickTime","c":0})",
                                 R"({"t":"Config","c":["c",null]})"})
        EXPECT_EQ(client_->read_frame().value_or("<none>"), expected);
}

TEST_F(ServiceQueries, FramesThatAreNoMessageAreSkippedAndTheConnectionGoesOn) {
    // The entries fail for different reasons: no JSON, a variant name in the wrong case, content
    // on `Close`, an array as the outer value, a float where an integer is expected, a pair with
    // one element, a byte that is never valid UTF-8, an empty frame, a repeated member and deep
    // unclosed nesting. The `\xff` entry is an ordinary literal because a raw string would keep
    // the backslash as text.
    const std::vector<std::string> invalid = {
        "not json",
        R"({"t":"close"})",
        R"({"t":"Close","c":0})",
        R"(["Close"])",
        R"({"t":"NatType","c":1.0})",
        R"({"t":"Config","c":["id"]})",
        std::string("{\"t\":\"Config\",\"c\":[\"\xff\",null]}"),
        "",
        R"({"t":"Close","t":"Close"})",
        std::string(200, '['),
    };
    // A valid query follows each invalid frame, so the burst alternates. Ten invalid frames must
    // yield exactly ten replies, all of them to "after".
    std::string burst;
    for (const std::string& frame : invalid) {
        burst += korvel::testing::frame_bytes(frame);
        burst += korvel::testing::frame_bytes(R"({"t":"Config","c":["after",null]})");
    }
    ASSERT_TRUE(client_->send_raw(burst));
    for (size_t i = 0; i < invalid.size(); ++i)
        EXPECT_EQ(client_->read_frame().value_or("<none>"), R"({"t":"Config","c":["after",null]})")
            << "after invalid frame " << i;
    // Catches a late or surplus reply: after the expected ones the connection has to stay silent.
    EXPECT_TRUE(!client_->read_frame(100ms));
}

// The frame goes out byte by byte, header included, so the service has to keep partial input
// between reads and must not answer before the last byte.
TEST_F(ServiceQueries, AFrameInPiecesIsAnsweredOnceWhole) {
    std::string frame = korvel::testing::frame_bytes(R"({"t":"NatType"})");
    for (char byte : frame) {
        ASSERT_TRUE(client_->send_raw(std::string(1, byte)));
        // The pause gives each byte a chance to arrive alone; without it the socket could hand
        // over several bytes in one read.
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client_->read_frame().value_or("<none>"), R"({"t":"NatType","c":0})");
    EXPECT_TRUE(!client_->read_frame(50ms));
}

TEST_F(ServiceQueries, AClientThatLeavesMidFrameCostsOnlyItsConnection) {
    {
        auto other = service_->connect();
        ASSERT_TRUE(other);
        std::string frame = korvel::testing::frame_bytes(R"({"t":"Options"})");
        ASSERT_TRUE(other->send_raw(frame.substr(0, frame.size() / 2)));
    }
    {
        // A query whose reply the client never reads.
        auto other = service_->connect();
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->send_frame(R"({"t":"Options"})"));
    }
    EXPECT_EQ(ask(R"({"t":"NatType"})"), R"({"t":"NatType","c":0})");
    // The failed reply at debug level, with the place of the send, then the end of the connection.
    EXPECT_TRUE(service_->wait_for_log(", libkorvel::ipc:src/ipc/dispatch/ipc_dispatcher.cpp:"))
        << service_->log_text();
    EXPECT_TRUE(service_->wait_for_log("] TRACE [src/ipc/wire/ipc_connection_loop.cpp:"));
    EXPECT_TRUE(service_->wait_for_log("ipc '_service' connection closed: "));
}

TEST_F(ServiceQueries, ConfigItemsAreSetByNameAndLoggedWithoutTheirValues) {
    const std::vector<std::pair<std::string, std::string>> sets = {
        {"salt", "s4ltv4lue"},
        {"unlock-pin", "pin7391"},
        {"permanent-password", "Secr3tPassw0rd"},
        {"voice-call-input", "Headset Mic"},
    };
    // A set has no reply and is only sent. Requests on one connection are handled in order, so the
    // query after it already sees the new value: after setting "salt" to "s4ltv4lue", the next
    // reply must carry exactly that. The log may name the item but not the value.
    for (const auto& [name, value] : sets) {
        ASSERT_TRUE(
            client_->send_frame(R"({"t":"Config","c":[")" + name + R"(",")" + value + R"("]})"));
        EXPECT_EQ(ask(R"({"t":"Config","c":[")" + name + R"(",null]})"),
                  R"({"t":"Config","c":[")" + name + R"(",")" + value + R"("]})");
        EXPECT_TRUE(service_->wait_for_log(name + " updated"));
    }

    // The one-time password is the exception among the settable items: the set only triggers a
    // renewal. The test needs the password from before to see that it changed.
    std::string before = ask(R"({"t":"Config","c":["temporary-password",null]})");
    ASSERT_TRUE(client_->send_frame(R"({"t":"Config","c":["temporary-password","Chosen1"]})"));
    std::string after = ask(R"({"t":"Config","c":["temporary-password",null]})");
    EXPECT_NE(after, before) << "a set renews the one-time password";
    EXPECT_EQ(after.find("Chosen1"), std::string::npos) << "the value sent is not taken";
    EXPECT_TRUE(service_->wait_for_log("temporary-password updated"));

    ASSERT_TRUE(client_->send_frame(R"({"t":"Config","c":["id","QZ12345678"]})"));
    EXPECT_EQ(ask(R"({"t":"Config","c":["id",null]})"),
              R"({"t":"Config","c":["id","QZ12345678"]})");
    EXPECT_TRUE(service_->wait_for_log("id updated"));

    // Names that cannot be set: nothing changes and nothing is logged.
    for (const char* name : {"fingerprint", "trusted-devices", "hide_cm", "rendezvous_server",
                             "rendezvous_servers", "ID"}) {
        // The current reply is read first and serves as the expectation, since these items differ
        // in their values: some are null, some hold text.
        std::string query = R"({"t":"Config","c":[")" + std::string(name) + R"(",null]})";
        std::string was = ask(query);
        ASSERT_TRUE(
            client_->send_frame(R"({"t":"Config","c":[")" + std::string(name) + R"(","v"]})"));
        EXPECT_EQ(ask(query), was) << name;
        // The query in between has been answered, so the set before it has been handled by now.
        // The search is case-sensitive: "id updated" from the step above does not count as "ID
        // updated".
        EXPECT_EQ(service_->log_text().find(std::string(name) + " updated"), std::string::npos);
    }

    std::string temporary_password;
    // Takes the password now in use out of its reply, so that the search below covers a generated
    // secret too. It must be a fatal check: an empty string is found in any log at position 0 and
    // would be reported as a leak.
    ASSERT_TRUE(RE2::FullMatch(after,
                               R"re(\{"t":"Config","c":\["temporary-password","([^"]+)"\]\})re",
                               &temporary_password));
    // The service logs at trace level here, so this covers its most talkative output, including
    // whatever is written about received messages.
    std::string log = service_->log_text();
    for (const std::string& secret : {std::string("pin7391"), std::string("Secr3tPassw0rd"),
                                      std::string("Chosen1"), temporary_password})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
}

TEST_F(ServiceQueries, StoredOptionsLandInTheSecondFileAndComeBackInMapOrder) {
    // With a map, `Options` stores it and answers null; bare, it returns the stored map. The keys
    // are sent as zeta, alpha, allow and must come back sorted: "allow-hide-cm", "alpha-key",
    // "zeta-key".
    ASSERT_EQ(ask(R"({"t":"Options","c":{"zeta-key":"1","alpha-key":"Y","allow-hide-cm":"Y"}})"),
              R"({"t":"Options","c":null})");
    EXPECT_EQ(ask(R"({"t":"Options"})"),
              R"({"t":"Options","c":{"allow-hide-cm":"Y","alpha-key":"Y","zeta-key":"1"}})");
    // The file is read without waiting, so the options must be on disk before the reply to the set
    // is sent.
    std::string stored = read_file(service_->config_folder() / (service_->app_name() + "2.toml"));
    EXPECT_NE(stored.find("zeta-key = '1'"), std::string::npos) << stored;
    EXPECT_NE(stored.find("alpha-key = 'Y'"), std::string::npos) << stored;

    // A new map replaces the stored one.
    ASSERT_EQ(ask(R"({"t":"Options","c":{"beta-key":"2"}})"), R"({"t":"Options","c":null})");
    EXPECT_EQ(ask(R"({"t":"Options"})"), R"({"t":"Options","c":{"beta-key":"2"}})");
    stored = read_file(service_->config_folder() / (service_->app_name() + "2.toml"));
    EXPECT_EQ(stored.find("zeta-key"), std::string::npos) << stored;

    // An empty map is a set that removes everything, not a query. It also leaves the options empty
    // for the tests that follow.
    ASSERT_EQ(ask(R"({"t":"Options","c":{}})"), R"({"t":"Options","c":null})");
    EXPECT_EQ(ask(R"({"t":"Options"})"), R"({"t":"Options","c":{}})");
}

TEST_F(ServiceQueries, ChangedRestartOptionsAreReportedOnceAndAnIdenticalMapChangesNothing) {
    // The reply comes before the reactions; the next reply comes after them.
    const size_t before = service_->log_count("server restart");
    // The first map changes "disable-udp" and must give one restart line. The same map sent again
    // differs in nothing, so the count stays at `before + 1`.
    ASSERT_EQ(ask(R"({"t":"Options","c":{"disable-udp":"Y"}})"), R"({"t":"Options","c":null})");
    ask(R"({"t":"NatType"})");
    EXPECT_EQ(service_->log_count("server restart"), before + 1);
    ASSERT_EQ(ask(R"({"t":"Options","c":{"disable-udp":"Y"}})"), R"({"t":"Options","c":null})");
    ask(R"({"t":"NatType"})");
    EXPECT_EQ(service_->log_count("server restart"), before + 1);

    // Only "audio-input" is new in this map; "disable-udp" keeps its value. So the audio count
    // rises by one while the server restart count stays where it was.
    const size_t audio = service_->log_count("restart the audio service, freezing now...");
    ASSERT_EQ(ask(R"({"t":"Options","c":{"disable-udp":"Y","audio-input":"Mic"}})"),
              R"({"t":"Options","c":null})");
    ask(R"({"t":"NatType"})");
    EXPECT_EQ(service_->log_count("server restart"), before + 1);
    EXPECT_EQ(service_->log_count("restart the audio service, freezing now..."), audio + 1);

    ASSERT_EQ(ask(R"({"t":"Options","c":{}})"), R"({"t":"Options","c":null})");
}

TEST_F(ServiceQueries, ProxySettingsAreStoredRemovedAndAnswered) {
    EXPECT_EQ(ask(R"({"t":"Socks"})"), R"({"t":"Socks","c":null})");
    EXPECT_EQ(ask(R"({"t":"SocksWs"})"), R"({"t":"SocksWs","c":[null,""]})");
    // A `Socks` message with content is a set and gets no reply, so it is sent without reading;
    // the bare form is the query.
    ASSERT_TRUE(client_->send_frame(
        R"({"t":"Socks","c":{"proxy":"127.0.0.1:1080","username":"u","password":"Pr0xyPass"}})"));
    EXPECT_EQ(
        ask(R"({"t":"Socks"})"),
        R"({"t":"Socks","c":{"proxy":"127.0.0.1:1080","username":"u","password":"Pr0xyPass"}})");
    EXPECT_EQ(
        ask(R"({"t":"SocksWs"})"),
        R"({"t":"SocksWs","c":[{"proxy":"127.0.0.1:1080","username":"u","password":"Pr0xyPass"},""]})");
    EXPECT_TRUE(service_->wait_for_log("socks updated"));
    // An empty `proxy` removes the settings even though a user name and password come with it, and
    // the query is back to null.
    ASSERT_TRUE(
        client_->send_frame(R"({"t":"Socks","c":{"proxy":"","username":"u","password":"x"}})"));
    EXPECT_EQ(ask(R"({"t":"Socks"})"), R"({"t":"Socks","c":null})");
    EXPECT_EQ(service_->log_text().find("Pr0xyPass"), std::string::npos);
}

// Bare, `SyncConfig` returns both configuration records as a pair; with a pair as content it
// replaces them and answers null. The test writes records of its own, reads their values back
// through the single queries, then through `SyncConfig` again.
TEST_F(ServiceQueries, SyncConfigBothWays) {
    std::string reply = ask(R"({"t":"SyncConfig"})");
    ASSERT_TRUE(RE2::PartialMatch(
        reply, R"re(^\{"t":"SyncConfig","c":\[\{.*\},\{"rendezvous_server":.*\}\]\}$)re"))
        << reply;

    // Records of the client's own: a confirmed key of known bytes.
    std::string secret = "[";
    for (int i = 0; i < 64; ++i)
        secret += (i ? "," : "") + std::to_string(i);
    secret += "]";
    std::string pub = "[";
    // Gives the 32 bytes 200 to 231, in hex c8 to e7; the modulo has no effect for so few. The
    // fingerprint expected below is these same bytes in groups of two, from "c8c9" to "e6e7", so
    // it shows the public key itself and no hash of it.
    for (int i = 0; i < 32; ++i)
        pub += (i ? "," : "") + std::to_string(200 + i % 50);
    pub += "]";
    std::string config =
        R"({"id":"QZ99887766","enc_id":"","password":"","salt":"abcdef","key_pair":[)" + secret +
        "," + pub + R"(],"key_confirmed":true,"keys_confirmed":{}})";
    std::string config2 =
        R"({"rendezvous_server":"","nat_type":1,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{"sync-key":"v"}})";
    EXPECT_EQ(ask(R"({"t":"SyncConfig","c":[)" + config + "," + config2 + "]}"),
              R"({"t":"SyncConfig","c":null})");

    EXPECT_EQ(ask(R"({"t":"Config","c":["id",null]})"),
              R"({"t":"Config","c":["id","QZ99887766"]})");
    EXPECT_EQ(ask(R"({"t":"NatType"})"), R"({"t":"NatType","c":1})");
    EXPECT_EQ(ask(R"({"t":"Options"})"), R"({"t":"Options","c":{"sync-key":"v"}})");
    // The second member follows `key_confirmed` of the record just stored, which is why it was
    // false in the default state and is true now. `ConfirmedKey` likewise turns from null into the
    // key pair.
    EXPECT_EQ(ask(R"({"t":"OnlineStatus"})"), R"({"t":"OnlineStatus","c":[0,true]})");
    EXPECT_EQ(ask(R"({"t":"ConfirmedKey"})"),
              R"({"t":"ConfirmedKey","c":[)" + secret + "," + pub + "]}");
    std::string fingerprint = ask(R"({"t":"Config","c":["fingerprint",null]})");
    EXPECT_EQ(
        fingerprint,
        R"({"t":"Config","c":["fingerprint","c8c9 cacb cccd cecf d0d1 d2d3 d4d5 d6d7 d8d9 dadb dcdd dedf e0e1 e2e3 e4e5 e6e7"]})");

    reply = ask(R"({"t":"SyncConfig"})");
    EXPECT_NE(reply.find(R"("id":"QZ99887766")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("nat_type":1)"), std::string::npos) << reply;

    // Back to an unconfirmed key and no options, for the other tests.
    std::string unconfirmed = config;
    // 20 is the length of the text `"key_confirmed":true`, quotes included; a change to that text
    // needs a change of this number.
    unconfirmed.replace(unconfirmed.find("\"key_confirmed\":true"), 20, "\"key_confirmed\":false");
    std::string plain2 =
        R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})";
    EXPECT_EQ(ask(R"({"t":"SyncConfig","c":[)" + unconfirmed + "," + plain2 + "]}"),
              R"({"t":"SyncConfig","c":null})");
}

// The reply is kept between queries; every kind of change of either record shows in the next.
TEST_F(ServiceQueries, SyncConfigFollowsEveryChangeOfTheRecords) {
    // `answered` tells whether the change has a reply that must be read, as `Options` has and the
    // others have not. `shown` is the piece of JSON that must appear in the next `SyncConfig`
    // reply.
    struct Case {
        const char* name;
        std::string change;
        bool answered;
        const char* shown;
    };
    const Case cases[] = {
        {"permanent password", R"({"t":"Config","c":["permanent-password","Sync-Pw-1"]})", false,
         R"("password":"Sync-Pw-1")"},
        {"unlock PIN", R"({"t":"Config","c":["unlock-pin","4711"]})", false,
         R"("unlock_pin":"4711")"},
        {"options", R"({"t":"Options","c":{"sync-follow":"1"}})", true, R"("sync-follow":"1")"},
        {"proxy", R"({"t":"Socks","c":{"proxy":"127.0.0.1:1080","username":"","password":""}})",
         false, R"("proxy":"127.0.0.1:1080")"},
    };
    for (const Case& c : cases) {
        // Asked before the change so that a reply is already kept. If the change failed to
        // invalidate it, the second query would return the old text without `shown`.
        ask(R"({"t":"SyncConfig"})");
        // The connection takes its requests in order; a change without an answer is only sent.
        if (c.answered)
            ask(c.change);
        else
            ASSERT_TRUE(client_->send_frame(c.change));
        const std::string reply = ask(R"({"t":"SyncConfig"})");
        EXPECT_NE(reply.find(c.shown), std::string::npos) << c.name << ": " << reply;
    }
    ASSERT_TRUE(client_->send_frame(R"({"t":"Socks"})"));
    ask(R"({"t":"Options","c":{}})");
}

TEST_F(ServiceQueries, TrustedDevicesAreRemovedAndCleared) {
    // Neither message has a reply, so the frame read by the query below must be its own. The
    // device named was never added, and removing it must do no harm to the connection.
    ASSERT_TRUE(client_->send_frame(R"({"t":"RemoveTrustedDevices","c":[[1,2,3],"hw"]})"));
    ASSERT_TRUE(client_->send_frame(R"({"t":"ClearTrustedDevices"})"));
    EXPECT_EQ(ask(R"({"t":"Config","c":["trusted-devices",null]})"),
              R"({"t":"Config","c":["trusted-devices","[]"]})");
}

// Needs a service of its own, because the custom settings are given at its start and the shared
// one runs without them.
TEST(ServiceCustomised, HideCmFollowsTheApprovalSettingsUnderACustomName) {
    IsolatedServiceOptions options;
    // With these three overrides "hide_cm" reads "true"; the shared service, without them, answers
    // "false".
    options.extra_custom_members =
        R"("override-settings":{"approve-mode":"password","verification-method":"use-permanent-password","allow-hide-cm":"Y"})";
    IsolatedService service(options);
    auto client = service.connect();
    ASSERT_TRUE(client) << service.console_text();
    EXPECT_EQ(request(*client, R"({"t":"Config","c":["hide_cm",null]})").value_or(""),
              R"({"t":"Config","c":["hide_cm","true"]})");
    // An overridden option cannot be changed by a client, so nothing reacts.
    EXPECT_EQ(request(*client, R"({"t":"Options","c":{"approve-mode":"click"}})").value_or(""),
              R"({"t":"Options","c":null})");
    // The set above was accepted with the usual null reply, yet the derived value is the same as
    // before it.
    EXPECT_EQ(request(*client, R"({"t":"Config","c":["hide_cm",null]})").value_or(""),
              R"({"t":"Config","c":["hide_cm","true"]})");
}

}  // namespace
}  // namespace korvel::e2e
