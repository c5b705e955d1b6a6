// Websocket transfer and the connection chain against python3-websockets on loopback, TLS
// verification against openssl s_server, and the server connection on top of both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "qel_common/src/config/option_layers.h"
#include "qel_common/src/run_to_completion.h"
#include "qel_common/src/socket_client/server_connection.h"
#include "qel_common/src/tcp/socket_factory.h"
#include "qel_common/src/tls/native_tls.h"
#include "qel_common/src/tls/tls_caches.h"
#include "qel_common/src/tls/tls_stream.h"
#include "qel_common/src/verifier/client_tls_config.h"
#include "qel_common/src/websocket/websocket_transport.h"
#include "testsupport/config_scope.h"
#include "testsupport/log_capture.h"
#include "testsupport/option_layer_fixture.h"
#include "testsupport/peers/network_peers.h"
#include "testsupport/peers/tls_scope.h"

namespace {

namespace asio = boost::asio;
using namespace korvel::testing;
using qel_common::tls::TlsType;
using qel_common::websocket::connect_websocket;

// The servers and log captures are locals of the test bodies, so they are gone before these
// members are destroyed; the folder the servers were started with outlives them.
class WebsocketTest : public ::testing::Test {
  protected:
    // Sets the options through the override layer. Tests call it before they connect, since the
    // options decide how the connection is made.
    void options(qel_common::StringMap entries) {
        set_layer(qel_common::config::override_settings_map(), std::move(entries));
    }
    // Covers the built-in TLS implementation only. The platform one gets its trust file from
    // `set_native_trust_file_for_tests`, so a test that needs both sets both.
    void trust_for_builtin(const std::filesystem::path& ca) { TlsScope::trust_for_builtin(ca); }
    TlsScope tls_;
    ConfigScope scope_;
    TempFolder folder_;
};

// This is a plain function, not a coroutine: it hands on an awaitable whose lambda refers to `ws`.
// The transport must therefore live until that awaitable has finished, which holds for callers
// that await it in the coroutine owning the transport.
asio::awaitable<std::vector<std::string>> receive_all(qel_common::websocket::WebSocketTransport& ws,
                                                      int limit = 5) {
    return korvel::testing::received_texts([&] { return ws.next_ws_frame(); }, limit);
}

TEST_F(WebsocketTest, PingsAreSkippedTextPassesAndCloseEndsTheStream) {
    auto server = start_websocket_server(folder_.path(), "script");
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame. The
    // closure here is a temporary that lives until the whole statement ends, and
    // `run_to_completion` returns before that, so capturing by reference works. Starting the
    // coroutine in one statement and running it in another would leave it with dangling captures.
    const auto seen =
        qel_common::run_to_completion([&]() -> asio::awaitable<std::vector<std::string>> {
            auto ws =
                co_await connect_websocket("ws://127.0.0.1:" + std::to_string(server.port), 3000);
            // The checks inside coroutines are `EXPECT_` ones because the `ASSERT_` macros contain
            // a plain `return`, which a coroutine may not have.
            EXPECT_TRUE(ws.ok()) << ws.error().message();
            EXPECT_EQ(ws->address().port(), server.port);
            co_return co_await receive_all(*ws);
        }());
    // Three entries with a limit of five show that the receiving stopped at the close and not at
    // the limit, and that no ping was handed on as a message.
    EXPECT_EQ(seen, (std::vector<std::string>{"AB", "hello", "end"}));
}

// The sockets of this process that a child would inherit.
std::vector<int> inheritable_sockets() {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        // Reading the link with an error code lets a descriptor that has vanished since it was
        // listed be passed over instead of throwing.
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The link of a socket reads "socket:" followed by its inode. Should the descriptor be
        // closed by now, `fcntl` gives -1, in which every bit is set, so it isn't reported.
        if (!ec && target.starts_with("socket:") && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            found.push_back(fd);
    }
    return found;
}

TEST_F(WebsocketTest, MessagesRoundTripAndTimedReceiveGivesAbsent) {
    auto server = start_websocket_server(folder_.path(), "echo");
    qel_common::run_to_completion([&]() -> asio::awaitable<int> {
        auto ws = co_await connect_websocket(
            "ws://127.0.0.1:" + std::to_string(server.port) + "/ws/id", 3000);
        EXPECT_TRUE(ws.ok());
        // Looked at while the connection is open, since its descriptor is listed only until it is
        // closed.
        EXPECT_EQ(inheritable_sockets(), std::vector<int>{}) << "the websocket is close-on-exec";
        // The sizes matter: 100000 bytes exceed what the 16-bit length of a websocket frame can
        // state, so the 64-bit form is needed. The empty payload must arrive as a message without
        // bytes, not as an absent one.
        for (const std::string& payload :
             {std::string("x"), std::string(100000, 'z'), std::string()}) {
            EXPECT_TRUE((co_await ws->send_ws_bytes(qel_common::as_bytes(payload))).ok());
            auto frame = co_await ws->next_ws_frame();
            // The result has two levels: the outer one tells whether receiving failed, the inner
            // one whether there was a message.
            EXPECT_TRUE(frame.ok() && *frame);
            EXPECT_EQ(qel_common::as_text(**frame), payload);
        }
        // All echoes have been read by now, so the limit passes. That is a success without a
        // message, not an error.
        auto nothing = co_await ws->next_ws_frame_timeout(50);
        EXPECT_TRUE(nothing.ok() && !*nothing);
        co_return 0;
    }());
}

// A receive whose limit passes leaves the connection as it was: later sends go out and the next
// message is received, also one that arrives after a limit passed.
TEST_F(WebsocketTest, ATimedOutReceiveLeavesTheConnectionUsable) {
    auto server = start_websocket_server(folder_.path(), "echo");
    const auto seen =
        qel_common::run_to_completion([&]() -> asio::awaitable<std::vector<std::string>> {
            // Each step adds a word to this list, so one comparison at the end checks the order as
            // well, and a failure shows how far the exchange got.
            std::vector<std::string> seen;
            auto ws = co_await connect_websocket(
                "ws://127.0.0.1:" + std::to_string(server.port) + "/ws/id", 3000);
            if (!ws.ok())
                co_return std::vector<std::string>{"connect: " + ws.error().message()};
            // The second round matters: its wait times out after a message has already been
            // received, and "b" must still arrive afterwards.
            for (const std::string payload : {"a", "b"}) {
                auto nothing = co_await ws->next_ws_frame_timeout(30);
                seen.push_back(nothing.ok() && !*nothing ? "nothing" : "unexpected");
                auto sent = co_await ws->send_ws_bytes(qel_common::as_bytes(payload));
                seen.push_back(sent.ok() ? "sent" : "send: " + sent.error().message());
                auto frame = co_await ws->next_ws_frame_timeout(3000);
                seen.push_back(frame.ok() && *frame ? std::string(qel_common::as_text(**frame))
                                                    : "no frame");
            }
            co_return seen;
        }());
    EXPECT_EQ(seen, (std::vector<std::string>{"nothing", "sent", "a", "nothing", "sent", "b"}));
}

TEST_F(WebsocketTest, PlainUrlFailureIsOneAttemptLoggedAsPlain) {
    const uint16_t closed = free_loopback_port();
    LogCapture logs;
    // The counter runs on for the whole process, so tests compare its value before and after
    // instead of expecting a fixed number.
    const uint64_t before = qel_common::tls::tls_attempts_made();
    const std::string url = "ws://127.0.0.1:" + std::to_string(closed);
    const auto error = qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
        auto ws = co_await connect_websocket(url, 1000);
        co_return ws.ok() ? "connected" : ws.error().message();
    }());
    // A ws URL uses no TLS, so there is no other implementation to fall back on, yet its single
    // attempt is counted too.
    EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 1u);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "qel_common::websocket");
    // The log record ends with the same error text that the caller receives.
    EXPECT_EQ(logs.records()[0].message,
              "WebSocket connection failed with tls_type Plain: " + url + ", " + error);
}

// The first connection needs two attempts: one that checks the certificate and fails, and one that
// accepts it. The choice that worked is remembered for the URL, so the second connection needs
// only one.
TEST_F(WebsocketTest, UntrustedCertificateWithTheInsecureFallback) {
    TestCertificates certs(folder_.path());
    auto server = start_websocket_server(folder_.path(), "echo", certs.self_signed_cert,
                                         certs.self_signed_key);
    options({{"allow-insecure-tls-fallback", "Y"}});
    const std::string url = "wss://localhost:" + std::to_string(server.port) + "/ws/id";
    // Each call makes a connection of its own and sends a message over it, so "hi" shows that the
    // connection also carries data, not just that the handshake passed.
    const auto connect = [&] {
        return qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
            auto ws = co_await connect_websocket(url, 3000);
            if (!ws.ok())
                co_return ws.error().message();
            EXPECT_TRUE((co_await ws->send_ws_bytes(qel_common::as_bytes("hi"))).ok());
            auto frame = co_await ws->next_ws_frame();
            co_return frame.ok() && *frame ? std::string(qel_common::as_text(**frame)) : "none";
        }());
    };
    {
        // The block limits the capture to the first connection; its single record is the warning
        // about the failed check.
        LogCapture logs;
        const uint64_t before = qel_common::tls::tls_attempts_made();
        EXPECT_EQ(connect(), "hi");
        EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 2u);
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].level, qel_common::log::Level::Warn);
    }
    // The retry stays with the built-in implementation and only drops the certificate check, and
    // both halves of that choice are remembered.
    EXPECT_EQ(qel_common::tls::cached_tls_type(url), TlsType::BuiltinTls);
    EXPECT_EQ(qel_common::tls::cached_accept_invalid_cert(url), true);
    const uint64_t before = qel_common::tls::tls_attempts_made();
    EXPECT_EQ(connect(), "hi");
    EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 1u);

    // After the caches are emptied the chain starts from the beginning again.
    qel_common::tls::clear_tls_caches();
    EXPECT_EQ(qel_common::tls::cached_tls_type(url), std::nullopt);
    const uint64_t again = qel_common::tls::tls_attempts_made();
    EXPECT_EQ(connect(), "hi");
    EXPECT_EQ(qel_common::tls::tls_attempts_made() - again, 2u);
}

// Without the option, the second attempt goes to the platform implementation instead of dropping
// the check. It refuses the certificate too, and the chain ends there.
TEST_F(WebsocketTest, UntrustedCertificateWithoutTheFallbackIsRefused) {
    TestCertificates certs(folder_.path());
    auto server = start_websocket_server(folder_.path(), "echo", certs.self_signed_cert,
                                         certs.self_signed_key);
    // The platform implementation is given the test CA, which did not sign this certificate, so
    // its refusal doesn't depend on the certificates installed on the machine.
    qel_common::tls::set_native_trust_file_for_tests(certs.ca_cert);
    const std::string url = "wss://localhost:" + std::to_string(server.port) + "/ws/id";
    LogCapture logs;
    const uint64_t before = qel_common::tls::tls_attempts_made();
    const auto error = qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
        auto ws = co_await connect_websocket(url, 3000);
        co_return ws.ok() ? "connected" : ws.error().message();
    }());
    // Only part of the text is looked for, because the message comes from the TLS library and may
    // say more around it.
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 2u);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    // The attempt that is followed by another is logged as a warning, the last one as an error.
    // The error record names `NativeTls`, which shows which implementation ended the chain.
    EXPECT_EQ(records[0].level, qel_common::log::Level::Warn);
    EXPECT_EQ(records[1].level, qel_common::log::Level::Error);
    EXPECT_EQ(records[1].message,
              "WebSocket connection failed with tls_type NativeTls: " + url + ", " + error);
    // Nothing is remembered when all attempts fail, so a later connection starts from the
    // beginning of the chain.
    EXPECT_EQ(qel_common::tls::cached_tls_type(url), std::nullopt);
}

TEST_F(WebsocketTest, TrustedCertificateAndPlatformTlsThatCannotBeCreated) {
    TestCertificates certs(folder_.path());
    auto server = start_websocket_server(folder_.path(), "echo", certs.leaf_cert, certs.leaf_key);
    // The server's leaf certificate is signed by this CA, so the first attempt, with the built-in
    // implementation, succeeds without the fallback option.
    trust_for_builtin(certs.ca_cert);
    const std::string url = "wss://localhost:" + std::to_string(server.port) + "/ws/id";
    const auto connect = [&] {
        return qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
            auto ws = co_await connect_websocket(url, 3000);
            co_return ws.ok() ? "connected" : ws.error().message();
        }());
    };
    EXPECT_EQ(connect(), "connected");
    EXPECT_EQ(qel_common::tls::cached_tls_type(url), TlsType::BuiltinTls);
    // A cached platform choice whose implementation cannot be created ends at once, unlogged.
    qel_common::tls::record_tls_choice(url, TlsType::NativeTls, false);
    qel_common::tls::set_native_tls_unavailable_for_tests(true);
    // Capturing starts after the first connection, so the empty list speaks for the second one
    // alone.
    LogCapture logs;
    // The built-in implementation has just worked with this same server, yet it isn't tried: a
    // remembered choice is not replaced by another one when it can't be created.
    EXPECT_EQ(connect(), "the platform TLS implementation cannot be created");
    EXPECT_TRUE(logs.records().empty());
}

// The fallback option is on, but it doesn't lead to a second attempt: running out of time says
// nothing about the certificate. Unlike a refused connection, this ending leaves no log record.
TEST_F(WebsocketTest, SilentServerEndsTheChainWithTheDeadline) {
    auto silent = LoopbackServer::silent();
    options({{"allow-insecure-tls-fallback", "Y"}});
    LogCapture logs;
    const uint64_t before = qel_common::tls::tls_attempts_made();
    const auto error = qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
        auto ws =
            co_await connect_websocket("wss://127.0.0.1:" + std::to_string(silent->port()), 200);
        co_return ws.ok() ? "connected" : ws.error().message();
    }());
    EXPECT_EQ(error, "deadline has elapsed");
    EXPECT_EQ(qel_common::tls::tls_attempts_made() - before, 1u);
    EXPECT_TRUE(logs.records().empty());
}

// The attempt's time limit bounds its name lookup too: a lookup that outlasts it is abandoned, the
// attempt ends with the deadline, and the lookup's late answer harms nothing.
TEST_F(WebsocketTest, ALookupThatOutlastsTheLimitEndsTheAttemptAtTheLimit) {
    // These locals are shared with the lookup, which runs on another thread and can outlast the
    // connection attempt. The test must therefore wait for the lookup to return before they go out
    // of scope.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool returned = false;
    auto previous = qel_common::tcp::replace_resolver([&](const std::string&, uint16_t port) {
        std::unique_lock lock(mutex);
        // Waiting gives up the mutex, so the test can take it and set `release`. The ten seconds
        // are an upper bound that keeps a broken test from hanging.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        returned = true;
        changed.notify_all();
        return qel_common::Result<std::vector<qel_common::tcp::Endpoint>>(
            std::vector<qel_common::tcp::Endpoint>{{asio::ip::make_address("127.0.0.1"), port}});
    });
    const auto error = qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
        auto ws = co_await connect_websocket("ws://slow.test:1/", 200);
        co_return ws.ok() ? "connected" : ws.error().message();
    }());
    // The attempt ends by its own limit of 200, while the lookup is still held back by `release`.
    EXPECT_EQ(error, "deadline has elapsed");
    // The flag is read under the mutex because the lookup's thread writes it. Had the attempt
    // waited for the lookup, that would have returned after its ten seconds and set the flag.
    std::unique_lock lock(mutex);
    EXPECT_FALSE(returned) << "the attempt waited for the lookup";
    release = true;
    changed.notify_all();
    // Only after the lookup has returned may the test go on; its closure refers to the mutex, the
    // condition variable and both flags.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
    lock.unlock();
    // The replacement refers to locals of this test, so the former resolver has to be put back
    // before they are destroyed.
    qel_common::tcp::replace_resolver(previous);
}

// A server that completes the opening handshake by hand and then sends a frame with reserved
// bits set, which the client must reject.
std::unique_ptr<korvel::testing::LoopbackServer> broken_websocket_server() {
    return korvel::testing::LoopbackServer::serving([](int fd) {
        std::string request;
        char buffer[4096];
        // The request may arrive in pieces, so it is collected until the blank line that ends the
        // headers. A closed connection or an error ends the loop as well.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        // 19 is the length of "Sec-WebSocket-Key: ", so `at` is where the key's value begins; it
        // runs up to the end of that line.
        const size_t at = request.find("Sec-WebSocket-Key: ") + 19;
        const std::string key = request.substr(at, request.find("\r\n", at) - at) +
                                "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        // The accept value that the websocket protocol asks for is the Base64 form of the SHA-1
        // digest of the key followed by a fixed identifier. The client checks it, so the handshake
        // must be right for the faulty frame to be reached at all.
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
        char accept[64];
        // The digest's 20 bytes become 28 characters and a terminating null, which the buffer
        // holds with room to spare.
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
        // The frame follows the handshake reply in the same send. Its first byte, 0xf2, has the
        // final bit, all three reserved bits and the opcode for binary data; the second gives a
        // length of 2 without a mask. The literal is split before "AB" because A and B are
        // hexadecimal digits and would otherwise be read as part of the `\x02` escape.
        const std::string reply = std::string(
                                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                  accept + "\r\n\r\n" +
                                  std::string(
                                      "\xf2\x02"
                                      "AB",
                                      4);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // The client answers with a close frame; then the connection goes.
        (void)::recv(fd, buffer, sizeof buffer, 0);
    });
}

TEST_F(WebsocketTest, AProtocolErrorIsReportedOnceThenTheEnd) {
    const auto server = broken_websocket_server();
    LogCapture logs;
    const auto seen =
        qel_common::run_to_completion([&]() -> asio::awaitable<std::vector<std::string>> {
            auto ws = co_await connect_websocket("ws://127.0.0.1:" + std::to_string(server->port()),
                                                 3000);
            EXPECT_TRUE(ws.ok());
            co_return co_await receive_all(*ws, 3);
        }());
    // Two entries with a limit of three show that the stream ended by itself after the error
    // instead of reporting it again.
    ASSERT_EQ(seen.size(), 2u);
    // `rfind` with position 0 can match only at the start, so this checks the prefix and leaves
    // the library's own wording open.
    EXPECT_EQ(seen[0].rfind("error: WebSocket protocol error: ", 0), 0u) << seen[0];
    EXPECT_EQ(seen[1], "end");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "qel_common::websocket");
    EXPECT_EQ(logs.records()[0].level, qel_common::log::Level::Error);
}

TEST_F(WebsocketTest, ServerConnectionChoosesTheKindAndSendsOneMessagePerFrame) {
    auto ws_server = start_websocket_server(folder_.path(), "echo");
    auto echo = LoopbackServer::echo();
    // The websocket port is the server port + 2 for an IPv4 address.
    const int server_port = ws_server.port - 2;
    options({{"allow-websocket", "Y"},
             {"custom-rendezvous-server", "127.0.0.1:" + std::to_string(server_port)}});
    // The answer joins the kind of stream with the size of the echoed frame, so a single text
    // shows both the choice of transport and the framing.
    const auto exchange = [&](std::string target) {
        return qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
            auto stream = co_await qel_common::socket_client::connect_to_server(target, 3000);
            if (!stream.ok())
                co_return "error: " + stream.error().message();
            const std::string kind = stream->is_tcp() ? "tcp " : "ws ";
            // The message is passed as a function that encodes it, so that an encoding error can
            // come back through the same result as a sending error.
            auto sent = co_await qel_common::stream::send_message(*stream, [] {
                return qel_common::Result<qel_common::Bytes>(qel_common::Bytes{1, 2, 3});
            });
            EXPECT_TRUE(sent.ok());
            auto frame = co_await qel_common::stream::next_frame_timeout(*stream, 3000);
            if (!frame.ok() || !*frame)
                co_return kind + "none";
            co_return kind + std::to_string((*frame)->size());
        }());
    };
    EXPECT_EQ(exchange("127.0.0.1:" + std::to_string(server_port)), "ws 3");
    // A target that is already a websocket URL is used with its port as given; nothing is added to
    // it.
    EXPECT_EQ(exchange("ws://127.0.0.1:" + std::to_string(ws_server.port)), "ws 3");
    // With websockets switched off, the same kind of address leads to a TCP stream on the given
    // port.
    options({{"allow-websocket", "N"}});
    // The echo server returns the frame as it came: one header byte and three payload bytes.
    EXPECT_EQ(exchange("127.0.0.1:" + std::to_string(echo->port())), "tcp 3");

    // The encoder's error is handed back unchanged, and nothing is sent.
    const auto failed = qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
        // The echo server is reachable, so the only error this exchange can be expected to report
        // is the encoder's.
        auto stream = co_await qel_common::socket_client::connect_to_server(
            "127.0.0.1:" + std::to_string(echo->port()), 3000);
        auto sent = co_await qel_common::stream::send_message(*stream, [] {
            return qel_common::Result<qel_common::Bytes>(
                qel_common::Error(qel_common::ErrorKind::Other, "encode failed"));
        });
        co_return sent.ok() ? "sent" : sent.error().message();
    }());
    EXPECT_EQ(failed, "encode failed");
}

// Certificate checks of both TLS implementations against openssl s_server.
TEST_F(WebsocketTest, CertificateChecksAgainstATlsServer) {
    // Five certificates, two implementations, each with and without accepting invalid
    // certificates: 20 handshakes, and both implementations must come to the same verdicts.
    TestCertificates certs(folder_.path());
    trust_for_builtin(certs.ca_cert);
    qel_common::tls::set_native_trust_file_for_tests(certs.ca_cert);
    struct Case {
        const char* name;
        std::filesystem::path cert, key;
        const char* server_name;
        bool trusted;
    };
    // A host is matched against the certificate's alternative names, so one that gives the name
    // only as its common name is refused even by a client that looks for just that name. The leaf
    // must hold for the name as well as for the address.
    const Case cases[] = {
        {"CA-signed leaf by name", certs.leaf_cert, certs.leaf_key, "localhost", true},
        {"CA-signed leaf by address", certs.leaf_cert, certs.leaf_key, "127.0.0.1", true},
        {"self-signed", certs.self_signed_cert, certs.self_signed_key, "localhost", false},
        {"common name only", certs.cn_only_cert, certs.cn_only_key, "localhost", false},
        {"another name", certs.wrong_name_cert, certs.wrong_name_key, "localhost", false},
    };
    for (const auto& c : cases) {
        // One server per certificate serves the four handshakes of the inner loops, each over a
        // new connection.
        auto server = start_s_server(folder_.path(), c.cert, c.key);
        for (const bool native : {false, true}) {
            for (const bool accept_invalid : {false, true}) {
                auto config = native ? qel_common::tls::native_tls_config(accept_invalid)
                                     : qel_common::verifier::client_tls_config(accept_invalid);
                ASSERT_TRUE(config.ok());
                const auto error =
                    qel_common::run_to_completion([&]() -> asio::awaitable<std::string> {
                        // The socket is created on the coroutine's own executor, so its operations
                        // complete where the coroutine is running.
                        auto executor = co_await asio::this_coro::executor;
                        auto socket = qel_common::tcp::new_socket(
                            executor,
                            qel_common::tcp::Endpoint(asio::ip::address_v4::loopback(), 0));
                        auto connected = co_await qel_common::tcp::connect_socket(
                            *socket,
                            qel_common::tcp::Endpoint(asio::ip::address_v4::loopback(),
                                                      server.port),
                            qel_common::io::deadline_after(3000));
                        EXPECT_TRUE(connected.ok());
                        // The stream takes over the connected socket. The name passed here is what
                        // the certificate is checked against; the connection itself goes to the
                        // loopback address in every case, so the name needs no lookup.
                        auto session = co_await qel_common::tls::TlsByteStream::handshake(
                            std::make_unique<qel_common::tcp::TcpByteStream>(
                                std::move(socket).value()),
                            *config, c.server_name, qel_common::io::deadline_after(3000));
                        // An empty text stands for a completed handshake, which is how the check
                        // below tells success from failure.
                        co_return session.ok() ? "" : session.error().message();
                    }());
                // Accepting invalid certificates must let every case through, also those with a
                // wrong name. Without it, only the rows marked as trusted may pass.
                EXPECT_EQ(error.empty(), c.trusted || accept_invalid)
                    << c.name << (native ? " native" : " built-in") << ": " << error;
            }
        }
    }
}

}  // namespace
