#pragma once
// The peers of the transport tests, each on a free loopback port: a SOCKS5 proxy (microsocks), an
// HTTP CONNECT proxy (tinyproxy), an HTTPS proxy (socat with OpenSSL in front of tinyproxy), TLS
// servers (openssl s_server), websocket servers (python3-websockets), and in-process ones: a frame
// echo server, a silent listener and a scripted proxy that answers with given bytes.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/peers/peer_process.h"

namespace korvel::testing {

// Certificates made at test time with the openssl command: a CA, a leaf it signed for localhost,
// 127.0.0.1 and ::1 (SAN), a self-signed one, one signed by the CA with only a common name, and one
// signed by the CA for another name.
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& folder);
    std::filesystem::path ca_cert;
    std::filesystem::path leaf_cert, leaf_key;
    std::filesystem::path self_signed_cert, self_signed_key;
    std::filesystem::path cn_only_cert, cn_only_key;
    std::filesystem::path wrong_name_cert, wrong_name_key;
};

// A peer process with the port it listens on.
struct RunningPeer {
    PeerProcess process;
    uint16_t port = 0;
};

RunningPeer start_microsocks(const std::filesystem::path& folder, const std::string& user = "",
                             const std::string& password = "");
// `address` is the loopback address the peer listens on: 127.0.0.1 or ::1.
RunningPeer start_tinyproxy(const std::filesystem::path& folder, const std::string& user = "",
                            const std::string& password = "",
                            const std::string& address = "127.0.0.1");
// TLS in front of a plain TCP port on 127.0.0.1.
RunningPeer start_tls_front(const std::filesystem::path& folder, uint16_t backend_port,
                            const std::filesystem::path& cert, const std::filesystem::path& key,
                            const std::string& address = "127.0.0.1");
RunningPeer start_s_server(const std::filesystem::path& folder, const std::filesystem::path& cert,
                           const std::filesystem::path& key);
// mode "echo": every message back as it came; "script": a ping, the binary message 41 42, the
// text "hello", then a close. With cert and key it speaks wss.
RunningPeer start_websocket_server(const std::filesystem::path& folder, const std::string& mode,
                                   const std::filesystem::path& cert = {},
                                   const std::filesystem::path& key = {});

// "127.0.0.1:<port>", the target text of a loopback peer.
std::string loopback_target(uint16_t port);

// Each item a stream gives, as text: the frame, "end" at the end of the stream (the last item),
// or "error: <text>"; at most `limit` items. `next` gives the stream's next frame.
template <typename Next>
boost::asio::awaitable<std::vector<std::string>> received_texts(Next next, int limit) {
    std::vector<std::string> seen;
    for (int i = 0; i < limit; ++i) {
        auto frame = co_await next();
        if (!frame.ok()) {
            seen.push_back("error: " + frame.error().message());
            continue;
        }
        if (!*frame) {
            seen.push_back("end");
            break;
        }
        seen.emplace_back(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
    }
    co_return seen;
}

// A thread serving loopback connections, stopped and joined with the object.
class LoopbackServer {
  public:
    ~LoopbackServer();
    uint16_t port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

    // Echoes every byte back, on each connection.
    static std::unique_ptr<LoopbackServer> echo();
    // Listens and never accepts: connections complete in the kernel and then hear nothing.
    static std::unique_ptr<LoopbackServer> silent();
    // Reads a request up to its empty line, then answers with the bytes and closes when asked.
    static std::unique_ptr<LoopbackServer> scripted(std::string reply, bool close_after);
    // Sends the bytes as soon as a connection is accepted, ends its writing side, and reads
    // until the peer closes.
    static std::unique_ptr<LoopbackServer> one_shot(std::string bytes);
    // Serves every connection with `serve(fd)` on a thread of its own; the descriptor is closed
    // when it returns.
    static std::unique_ptr<LoopbackServer> serving(std::function<void(int)> serve);

  private:
    LoopbackServer() = default;
    void start(std::function<void(int)> serve);
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace korvel::testing
