// Connections through real proxies on loopback: microsocks (SOCKS5), tinyproxy (HTTP CONNECT),
// socat with OpenSSL in front of tinyproxy (HTTPS), and scripted peers for broken replies.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <map>

#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/proxy/proxy_connect.h"
#include "qel_common/src/run_to_completion.h"
#include "qel_common/src/tls/native_tls.h"
#include "qel_common/src/tls/tls_caches.h"
#include "qel_common/src/tls/tls_config.h"
#include "qel_common/src/verifier/client_tls_config.h"
#include "qel_common/src/verifier/trust_anchors.h"
#include "testsupport/config_scope.h"
#include "testsupport/log_capture.h"
#include "testsupport/option_layer_fixture.h"
#include "testsupport/peers/network_peers.h"
#include "testsupport/peers/tls_scope.h"

namespace {

namespace asio = boost::asio;
using namespace korvel::testing;
using qel_common::proxy::connect_via_proxy_or_direct;
using qel_common::tls::TlsType;

// Sends one frame through the connection and reads it back from the echo server behind it.
asio::awaitable<std::string> frame_round_trip(std::string target, uint64_t limit = 3000) {
    // The target is a by-value parameter, so it is kept in the coroutine's own frame and outlives
    // the temporary strings that callers pass. The limit is in milliseconds.
    auto stream = co_await connect_via_proxy_or_direct(target, std::nullopt, limit);
    if (!stream.ok())
        co_return "error: " + stream.error().message();
    // Each step puts its own word before the error message, so a failed comparison shows whether
    // connecting, sending or receiving went wrong.
    auto sent = co_await stream->send_frame_bytes(qel_common::as_bytes("ping"));
    if (!sent.ok())
        co_return "send: " + sent.error().message();
    auto frame = co_await stream->next_tcp_frame_timeout(3000);
    if (!frame.ok())
        co_return "receive: " + frame.error().message();
    // The result has two layers: the outer one reports errors, and an empty inner one means that
    // no frame came although nothing failed.
    if (!*frame)
        co_return "end";
    co_return std::string(qel_common::as_text(**frame));
}

class ProxyTest : public ::testing::Test {
  protected:
    // An empty URL given here is still a proxy setting and leads to an error, so a test that wants
    // a direct connection must not call this at all. Extra options go in through the last
    // parameter.
    void proxy(const std::string& url, const std::string& user = "",
               const std::string& password = "", qel_common::StringMap more = {}) {
        // The three proxy entries are assigned after the extra options were passed in, so they
        // replace any entries of the same name there.
        more["proxy-url"] = url;
        more["proxy-username"] = user;
        more["proxy-password"] = password;
        set_layer(qel_common::config::override_settings_map(), std::move(more));
    }
    // The built-in client trusts the test CA as if the system did.
    void trust_test_ca(const TestCertificates& certs) {
        TlsScope::trust_for_builtin(certs.ca_cert);
    }

    // Members are destroyed in reverse order, so the echo server goes first, then the folder, and
    // the settings and TLS scopes last.
    TlsScope tls_;
    ConfigScope scope_;
    TempFolder folder_;
    std::unique_ptr<LoopbackServer> echo_ = LoopbackServer::echo();
};

// With no proxy option set, the same call connects straight to the echo server. This also shows
// that the echo server and the framing work before any proxy is involved.
TEST_F(ProxyTest, DirectWithoutProxySettings) {
    EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
              "ping");
}

TEST_F(ProxyTest, Socks5WithAndWithoutCredentials) {
    auto open = start_microsocks(folder_.path());
    auto guarded = start_microsocks(folder_.path(), "alice", "s3cret");
    struct Case {
        std::string url, user, password, expected;
    };
    // An address without a scheme is taken as SOCKS5, as the first case shows. The last two fail
    // at different stages: a wrong password is refused during authentication, while without
    // credentials no method is agreed on in the first place.
    const Case cases[] = {
        {loopback_target(open.port), "", "", "ping"},
        {"socks5://" + loopback_target(open.port), "", "", "ping"},
        {"socks5://" + loopback_target(guarded.port), "alice", "s3cret", "ping"},
        // Credentials written in the URL serve when the settings have no password.
        {"socks5://alice:s3cret@" + loopback_target(guarded.port), "alice", "", "ping"},
        {"socks5://" + loopback_target(guarded.port), "alice", "wrong",
         "error: password authentication failed"},
        {"socks5://" + loopback_target(guarded.port), "", "", "error: no acceptable auth methods"},
    };
    for (const auto& c : cases) {
        // Settings are replaced before each round trip, and each round trip opens a new
        // connection, so no case inherits the credentials of the one before.
        proxy(c.url, c.user, c.password);
        EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
                  c.expected)
            << c.url;
    }
    // A name target is resolved by the proxy.
    proxy(loopback_target(open.port));
    EXPECT_EQ(qel_common::run_to_completion(
                  frame_round_trip("localhost:" + std::to_string(echo_->port()))),
              "ping");
}

TEST_F(ProxyTest, HttpConnectWithAndWithoutCredentials) {
    auto open = start_tinyproxy(folder_.path());
    auto guarded = start_tinyproxy(folder_.path(), "alice", "s3cret");
    struct Case {
        std::string url, user, password, expected;
    };
    // The user "bob" with an empty password leaves alice's URL credentials in force, so that case
    // succeeds. With "pw" added, the settings win and the proxy answers 401. Sending no
    // credentials at all gives 407.
    const Case cases[] = {
        {"http://" + loopback_target(open.port), "", "", "ping"},
        {"http://" + loopback_target(guarded.port), "alice", "s3cret", "ping"},
        {"http://alice:s3cret@" + loopback_target(guarded.port), "", "", "ping"},
        // Settings credentials replace the URL's only when both are non-empty.
        {"http://alice:s3cret@" + loopback_target(guarded.port), "bob", "", "ping"},
        {"http://alice:s3cret@" + loopback_target(guarded.port), "bob", "pw",
         "error: The HTTP code is not equal 200: 401"},
        {"http://" + loopback_target(guarded.port), "", "",
         "error: The HTTP code is not equal 200: 407"},
    };
    for (const auto& c : cases) {
        proxy(c.url, c.user, c.password);
        EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
                  c.expected)
            << c.url;
    }
}

TEST_F(ProxyTest, ProxyErrorsEndTheCallWithoutADirectConnection) {
    struct Case {
        std::string url;
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"", loopback_target(echo_->port()), "error: The url is error: socks5://"},
        {"proxyhost:1080", loopback_target(echo_->port()),
         "error: The url is error: proxyhost:1080"},
        {"http://127.0.0.1:1", "srv", "error: Target parse error: invalid address format"},
    };
    for (const auto& c : cases) {
        proxy(c.url);
        EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(c.target)), c.expected) << c.url;
    }
    // The first two cases aim at the echo server, so a quiet fallback to a direct connection would
    // be counted here.
    EXPECT_EQ(echo_->accepted(), 0);
}

TEST_F(ProxyTest, ScriptedRepliesOfAnHttpProxy) {
    // The header lines are all well-formed, so their number is the only thing wrong with this
    // reply.
    std::string seventeen = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 17; ++i)
        seventeen += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        std::string reply;
        bool close;
        std::string expected;
    };
    // The first reply is over 5000 bytes long, but the error names 4097: reading gives up at the
    // first byte beyond 4096 without waiting for the end. The third reply breaks off and the peer
    // closes, which gives the end-of-file error. In the last one, the byte 0x10 before "ping"
    // belongs to the framing and is not part of the payload.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", false,
         "error: The maximum response header length is exceeded: 4097"},
        {seventeen + "\r\n", false, "error: HTTP parse error: too many headers"},
        {"HTTP/1.1 200 Conn", true, "error: The end of file is reached"},
        // A frame sent right behind the reply is read from the tunnel.
        {std::string("HTTP/1.1 200 Connection established\r\n\r\n") + "\x10ping", false, "ping"},
    };
    for (const auto& c : cases) {
        auto peer = LoopbackServer::scripted(c.reply, c.close);
        proxy("http://" + loopback_target(peer->port()));
        // The lambda is a coroutine called on the spot, and its closure object must live until the
        // coroutine ends. It does, because run_to_completion finishes within the same full
        // expression.
        const auto got = qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
            // The name srv is never looked up: it only goes into the CONNECT request, and the
            // scripted peer sends its prepared reply whatever the target is.
            auto stream = co_await connect_via_proxy_or_direct("srv:21116", std::nullopt, 3000);
            if (!stream.ok())
                co_return "error: " + stream.error().message();
            auto frame = co_await stream->next_tcp_frame_timeout(3000);
            // The check for an error has to come before the look at the inner optional, and both
            // before the double dereference. Either failure gives "none".
            co_return frame.ok() && *frame ? std::string(qel_common::as_text(**frame)) : "none";
        }());
        EXPECT_EQ(got, c.expected);
    }
}

// A target from a server's list that holds a line break is refused before the proxy is reached,
// so no header line can be injected into the CONNECT request.
TEST_F(ProxyTest, ATargetWithALineBreakNeverReachesTheProxy) {
    // The peer would answer with success, so a target that slipped through the check would give a
    // different result from the expected parse error.
    auto peer = LoopbackServer::scripted("HTTP/1.1 200 Connection established\r\n\r\n", false);
    for (const std::string& url :
         {"http://" + loopback_target(peer->port()), loopback_target(peer->port())}) {
        proxy(url);
        EXPECT_EQ(qel_common::run_to_completion(
                      frame_round_trip("srv\r\nProxy-Authorization: Basic eA==\r\n:21116")),
                  "error: Target parse error: invalid address format")
            << url;
    }
    // Clearing the options switches to the direct path, which refuses the same kind of target with
    // a message of its own.
    set_layer(qel_common::config::override_settings_map(), {});
    EXPECT_EQ(qel_common::run_to_completion(frame_round_trip("srv\r\n:21116")),
              "error: invalid socket address");
    // One count at the end covers both the HTTP and the SOCKS5 attempt, as they used the same
    // peer.
    EXPECT_EQ(peer->accepted(), 0);
}

TEST_F(ProxyTest, SilentProxyEndsWithTheDeadline) {
    auto silent = LoopbackServer::silent();
    // The peer accepts but says nothing, so each scheme gets stuck at a different point: HTTP
    // waits for the CONNECT reply, SOCKS5 for the answer to its greeting and HTTPS for the TLS
    // handshake. One deadline has to cover them all.
    for (const std::string& url :
         {"http://" + loopback_target(silent->port()), loopback_target(silent->port()),
          "https://" + loopback_target(silent->port())}) {
        proxy(url);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(
            qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()), 300)),
            "error: deadline has elapsed")
            << url;
        // The lower bound shows that the call really waited for its 300 ms and didn't fail early
        // with the same message.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    }
}

TEST_F(ProxyTest, HttpsProxyWithATrustedCertificate) {
    TestCertificates certs(folder_.path());
    trust_test_ca(certs);
    auto tinyproxy = start_tinyproxy(folder_.path(), "alice", "s3cret");
    // The front ends TLS and passes the plain bytes on to tinyproxy, which itself knows only HTTP.
    // The credentials are therefore checked behind the encrypted part.
    auto front = start_tls_front(folder_.path(), tinyproxy.port, certs.leaf_cert, certs.leaf_key);
    const std::string url = "https://localhost:" + std::to_string(front.port);
    proxy(url, "alice", "s3cret");
    // The counter keeps running across connections, so only the difference from this starting
    // value says how many handshakes the call made.
    const uint64_t before = qel_common::tls::tls_attempts_made();
    EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
              "ping");
    EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 1u);
    // The cache is asked with the proxy's URL, and it now names the client that succeeded.
    EXPECT_EQ(qel_common::tls::cached_tls_type(url), TlsType::BuiltinTls);
}

// A proxy named by an IPv6 literal: its host ends at the "]", and an HTTPS proxy's certificate is
// checked against the address (the leaf names ::1; the other certificate only another name).
TEST_F(ProxyTest, HttpAndHttpsProxiesOnTheIpv6Loopback) {
    TestCertificates certs(folder_.path());
    trust_test_ca(certs);
    // Both TLS clients get the test CA, so the certificate with the other name can fail only
    // because of that name and not because its issuer is unknown.
    qel_common::tls::set_native_trust_file_for_tests(certs.ca_cert);
    auto http = start_tinyproxy(folder_.path(), "", "", "::1");
    auto tinyproxy = start_tinyproxy(folder_.path());
    auto https =
        start_tls_front(folder_.path(), tinyproxy.port, certs.leaf_cert, certs.leaf_key, "::1");
    // This front leads to the same tinyproxy as the one above, so the two HTTPS cases differ only
    // in the certificate presented.
    auto other_name = start_tls_front(folder_.path(), tinyproxy.port, certs.wrong_name_cert,
                                      certs.wrong_name_key, "::1");
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"http://[::1]:" + std::to_string(http.port), "ping"},
        {"https://[::1]:" + std::to_string(https.port), "ping"},
        {"https://[::1]:" + std::to_string(other_name.port),
         "error: The native tls error: certificate verify failed: IP address mismatch"},
    };
    for (const auto& c : cases) {
        proxy(c.url);
        EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
                  c.expected)
            << c.url;
    }
    // The built-in client verified the certificate on its first attempt.
    const std::string verified = "https://[::1]:" + std::to_string(https.port);
    EXPECT_EQ(qel_common::tls::cached_tls_type(verified), TlsType::BuiltinTls);
    // A false here is a remembered result, unlike nullopt: the connection succeeded with
    // certificate checks on.
    EXPECT_EQ(qel_common::tls::cached_accept_invalid_cert(verified), false);
}

TEST_F(ProxyTest, HttpsProxyWithAnUntrustedCertificate) {
    TestCertificates certs(folder_.path());
    auto tinyproxy = start_tinyproxy(folder_.path());
    auto front = start_tls_front(folder_.path(), tinyproxy.port, certs.self_signed_cert,
                                 certs.self_signed_key);
    const std::string url = "https://localhost:" + std::to_string(front.port);
    // The platform TLS trusts only the system's roots here, and neither knows the certificate.
    qel_common::tls::set_native_trust_file_for_tests(certs.ca_cert);

    // Without the insecure fallback: built-in verifying, then the platform verifying; both fail.
    proxy(url);
    {
        LogCapture logs;
        const uint64_t before = qel_common::tls::tls_attempts_made();
        const auto got =
            qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port())));
        // rfind with start position 0 can match only at the beginning, so this tests for the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(got.rfind("error: The native tls error: ", 0), 0u) << got;
        EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 2u);
        EXPECT_TRUE(logs.contains("Falling back to native-tls for HTTPS proxy server."));
        // Neither attempt succeeded, so nothing is remembered and the next connection to this URL
        // starts again from the first client.
        EXPECT_EQ(qel_common::tls::cached_tls_type(url), std::nullopt);
    }

    // With it: the built-in client accepting any certificate works and is remembered.
    proxy(url, "", "", {{"allow-insecure-tls-fallback", "Y"}});
    {
        LogCapture logs;
        const uint64_t before = qel_common::tls::tls_attempts_made();
        EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
                  "ping");
        // The two attempts are now the built-in client with checks and then without them. With
        // this option set, the platform TLS isn't tried in between.
        EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 2u);
        EXPECT_EQ(qel_common::tls::cached_tls_type(url), TlsType::BuiltinTls);
        EXPECT_EQ(qel_common::tls::cached_accept_invalid_cert(url), true);
        for (const auto& record : logs.records())
            EXPECT_EQ(record.target, "qel_common::proxy");
    }
    // The third connection starts with the remembered client and setting, so it needs one attempt
    // where the previous one needed two.
    const uint64_t before = qel_common::tls::tls_attempts_made();
    EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
              "ping");
    EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 1u);
}

TEST_F(ProxyTest, HttpsProxyFallsBackToThePlatformTlsAndRemembersIt) {
    TestCertificates certs(folder_.path());
    auto tinyproxy = start_tinyproxy(folder_.path());
    auto front = start_tls_front(folder_.path(), tinyproxy.port, certs.leaf_cert, certs.leaf_key);
    const std::string url = "https://localhost:" + std::to_string(front.port);
    // Only the platform's trust store knows the test CA.
    qel_common::verifier::replace_native_root_loader(
        [] { return qel_common::verifier::LoadedRoots{}; });
    qel_common::tls::set_native_trust_file_for_tests(certs.ca_cert);
    proxy(url);
    EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
              "ping");
    EXPECT_EQ(qel_common::tls::cached_tls_type(url), TlsType::NativeTls);
    // The first connection had to fail once before it fell back. This one goes straight to the
    // remembered platform TLS, so exactly one attempt is counted.
    const uint64_t before = qel_common::tls::tls_attempts_made();
    EXPECT_EQ(qel_common::run_to_completion(frame_round_trip(loopback_target(echo_->port()))),
              "ping");
    EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 1u);
}

}  // namespace
