// The service asking the GUI's own IPC server for its proxy settings and websocket option: a
// fake GUI on the socket of the empty postfix answers as each case needs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "qel_common/src/config/config_proxy.h"
#include "qel_common/src/config/options.h"
#include "src/ipc/wire/ipc_messages.h"
#include "src/ipc/wire/ipc_server.h"
#include "src/ipc/wire/socks_ws_fetch.h"
#include "tests/ipc/ipc_test_support.h"
#include "testsupport/config_scope.h"
#include "testsupport/frame_client.h"
#include "testsupport/temp_home.h"
#include "testsupport/throwaway_user.h"

namespace libkorvel::ipc {
namespace {

using korvel::testing::ConfigScope;
using korvel::testing::ScopedAppName;
using korvel::testing::TestRuntime;
using qel_common::config::Socks5Server;

// What the fake GUI sends back for a request; none sends nothing.
using Answer = std::function<std::optional<Data>(const Data& request)>;

// The fake GUI and the fetch share one runtime on one thread, so a single run drives both ends of
// the socket. A test may call start_gui first or leave it out to have no GUI at all; requests_
// then shows what the service sent.
class SocksWsFetch : public ::testing::Test {
  protected:
    // Starts a fake GUI server on the runtime that answers with `answer`.
    void start_gui(Answer answer) {
        // Kept in a member that the handler reads for every request, so a test can swap the answer
        // while the server keeps running.
        answer_ = std::move(answer);
        // Spawning only schedules the accept loop; the runtime has to turn before it can listen,
        // hence the settle at the end.
        boost::asio::co_spawn(
            runtime_.context(),
            serve_ipc_accept_loop(
                "",
                [this](Data message, IpcConnection& connection) -> boost::asio::awaitable<void> {
                    // Recorded before the answer is chosen, so a request that gets no reply is
                    // kept too.
                    requests_.push_back(message);
                    if (auto reply = answer_(message)) {
                        Data out = std::move(*reply);
                        (void)co_await send_ipc_message(connection, out);
                    }
                }),
            boost::asio::detached);
        runtime_.settle();
    }

    SocksAndWebsocket fetch() { return runtime_.run(fetch_socks_and_websocket_option()); }

    ConfigScope config_;
    ScopedAppName app_;
    TestRuntime runtime_;
    Answer answer_;
    std::vector<Data> requests_;
};

TEST_F(SocksWsFetch, WithoutTheGuiTheLocalValuesHoldAndNothingIsStored) {
    qel_common::config::store_option("allow-websocket", "Y");
    // Counted after the setup's own store, so any difference later comes from the fetch.
    const uint64_t writes = ConfigScope::writes();
    SocksAndWebsocket got = fetch();
    EXPECT_EQ(got.first, std::nullopt);
    EXPECT_EQ(got.second, "Y");
    EXPECT_EQ(ConfigScope::writes(), writes);
}

TEST_F(SocksWsFetch, AnAnswerIsStoredAndReturned) {
    const Socks5Server proxy{"127.0.0.1:1080", "user", "secret"};
    start_gui([&](const Data&) -> std::optional<Data> {
        return data::SocksWs{SocksAndWebsocket(proxy, "Y")};
    });
    SocksAndWebsocket got = fetch();
    EXPECT_EQ(got.first, proxy);
    EXPECT_EQ(got.second, "Y");
    // The configuration is read back separately, since a correct return value alone would not show
    // that the answer was stored.
    EXPECT_EQ(qel_common::config::proxy_settings(), proxy);
    EXPECT_EQ(qel_common::config::option_value("allow-websocket"), "Y");
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], Data(data::SocksWs{std::nullopt})) << "the request carries no content";
}

TEST_F(SocksWsFetch, AnAnswerWithoutAProxyRemovesTheStoredOne) {
    // Something must be stored beforehand, or the removal could not be told from a proxy that was
    // never set.
    qel_common::config::store_proxy_settings(Socks5Server{"127.0.0.1:3128", "", ""});
    start_gui([](const Data&) -> std::optional<Data> {
        return data::SocksWs{SocksAndWebsocket(std::nullopt, "N")};
    });
    SocksAndWebsocket got = fetch();
    EXPECT_EQ(got.first, std::nullopt);
    EXPECT_EQ(got.second, "N");
    EXPECT_EQ(qel_common::config::proxy_settings(), std::nullopt);
    EXPECT_EQ(qel_common::config::option_value("allow-websocket"), "N");
}

TEST_F(SocksWsFetch, AnyOtherAnswerGivesTheLocalValues) {
    // The local proxy is set but the websocket option is not, so falling back gives this proxy and
    // an empty string.
    const Socks5Server local{"127.0.0.1:3128", "", ""};
    qel_common::config::store_proxy_settings(local);
    struct Case {
        const char* name;
        Answer answer;
    };
    // A message of another type, the right type without content, and no reply at all; in the last
    // case the fetch has to finish by itself.
    const std::vector<Case> cases = {
        {"other_variant", [](const Data&) -> std::optional<Data> { return data::Theme{"dark"}; }},
        {"no_content", [](const Data&) -> std::optional<Data> { return data::SocksWs{}; }},
        {"silence", [](const Data&) -> std::optional<Data> { return std::nullopt; }},
    };
    // One server serves all cases; starting it again in the loop would put a second listener on
    // the same path.
    start_gui(cases.front().answer);
    for (const Case& c : cases) {
        answer_ = c.answer;
        SocksAndWebsocket got = fetch();
        EXPECT_EQ(got.first, local) << c.name;
        EXPECT_EQ(got.second, "") << c.name;
    }
}

// Another user binds the GUI's path (the socket folder lets everybody create files) and answers
// any request with proxy settings of their choice: believed only when the listener's effective
// group is the application's group, as the set-group-ID GUI's is.
TEST_F(SocksWsFetch, AGuiSocketOfAnotherUserIsBelievedOnlyWithTheApplicationsGroup) {
    korvel::testing::ThrowawayUser user;
    if (!user.available())
        GTEST_SKIP() << user.why_not();
    // Created before the first fetch because the application's group is looked up once per name; a
    // rule made earlier would stay without it.
    korvel::testing::ThrowawayGroup group(app_.name());
    ASSERT_TRUE(group.available()) << group.why_not();
    const Socks5Server local{"127.0.0.1:3128", "", ""};
    // Matches the JSON below field by field, so the result shows whose settings were taken.
    const Socks5Server theirs{"127.0.0.1:9", "u", "p"};
    const std::string gui = qel_common::config::ipc_socket_path("");
    const std::string answer = korvel::testing::frame_bytes(
        R"({"t":"SocksWs","c":[{"proxy":"127.0.0.1:9","username":"u","password":"p"},"Y"]})");
    // Answers one connection's first request, then holds it a while as a GUI would.
    const auto answer_once = [&](int listener) {
        // Runs in the listening process. A caller that closes without sending a request makes
        // read() return 0, which ends it with 1.
        const int fd = ::accept(listener, nullptr, nullptr);
        char request[256];
        if (fd < 0 || ::read(fd, request, sizeof request) <= 0)
            return 1;
        (void)!::write(fd, answer.data(), answer.size());
        ::sleep(3);
        return 0;
    };
    // The refused round comes first: a believed answer stores "Y", after which the empty option
    // expected without the group would no longer hold.
    for (const bool with_group : {false, true}) {
        SCOPED_TRACE(with_group ? "with the group" : "without it");
        qel_common::config::store_proxy_settings(local);
        // Binding a Unix socket fails while its path exists, so the file of the previous round has
        // to go.
        std::filesystem::remove(gui);
        SocksAndWebsocket got;
        {
            // Only the effective group differs between the rounds; the list of further groups
            // stays empty in both.
            const korvel::testing::ListeningProcess fake(
                gui, &user, {with_group ? std::optional<gid_t>(group.gid()) : std::nullopt, {}},
                answer_once);
            ASSERT_TRUE(fake.listening());
            // Fetched inside the scope, while the fake listener still exists.
            got = fetch();
        }
        EXPECT_EQ(got.first, with_group ? theirs : local);
        EXPECT_EQ(got.second, with_group ? "Y" : "");
        // Without the group the stored proxy must still be port 3128; with it, port 9 has replaced
        // it.
        EXPECT_EQ(qel_common::config::proxy_settings(), with_group ? theirs : local);
    }
}

}  // namespace
}  // namespace libkorvel::ipc
