#pragma once
// A rendezvous server for tests: it listens on a port P and on P - 1 of one address, reads the
// first frame of each connection, records who connected from where, and answers as the test's
// responder says (frames, garbage, silence, a close). Its replies are written byte by byte from
// the wire format, apart from the service's own codec.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

struct FakeConnection {
    uint16_t listen_port = 0;  // P or P - 1
    std::string peer_address;
    uint16_t peer_port = 0;
    std::optional<std::string> request;  // the first frame's payload, none if none came
};

struct FakeReply {
    // Sent in order as frames.
    std::vector<std::string> frames;
    // Raw bytes after the frames.
    std::string raw;
    // Closes once sent; otherwise holds the connection until the peer closes it.
    bool close = true;
};

using FakeResponder = std::function<FakeReply(const FakeConnection& connection, size_t index)>;

// Payload of an envelope carrying a NatProbeReply.
std::string nat_reply_payload(
    int32_t port,
    std::optional<std::pair<int32_t, std::vector<std::string>>> update = std::nullopt);
// Payload of an envelope carrying an empty EnvelopeMember25.
std::string member25_payload();
// The answer of a real server: a reply carrying the source port it saw.
FakeResponder echo_port_responder();

class FakeRendezvousServer {
  public:
    // `netns`: the name of a network namespace (in /run/netns) to listen in; empty for the
    // test's own.
    explicit FakeRendezvousServer(FakeResponder responder, std::string address = "127.0.0.1",
                                  std::string netns = "");
    ~FakeRendezvousServer();
    FakeRendezvousServer(const FakeRendezvousServer&) = delete;
    FakeRendezvousServer& operator=(const FakeRendezvousServer&) = delete;

    bool listening() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // "address:P".
    std::string endpoint() const;
    std::vector<FakeConnection> connections() const;
    bool wait_for_connections(size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  private:
    void accept_loop();
    void serve(int fd, FakeConnection connection, size_t index);

    FakeResponder responder_;
    std::string address_;
    uint16_t port_ = 0;
    int listeners_[2] = {-1, -1};
    int stop_fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<FakeConnection> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Runs the function on a thread that has entered the named network namespace; processes forked
// there start in it. False when the namespace cannot be entered.
bool run_in_netns(const std::string& netns, const std::function<void()>& body);

}  // namespace korvel::testing
