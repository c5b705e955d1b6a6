#pragma once
// STUN peers for tests: coturn as the real server (started on a free UDP port of an address,
// optionally inside a network namespace, stopped by its pid), and a scripted UDP peer that
// answers each request as the test says.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

class Coturn {
  public:
    explicit Coturn(std::string address = "::1", std::string netns = "");
    ~Coturn();
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    // False when turnserver is missing or did not answer a binding request in time.
    bool running() const { return ready_; }
    uint16_t port() const { return port_; }
    // "[address]:port".
    std::string endpoint() const;

  private:
    std::string address_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
};

// Answers each datagram with what the script returns (any number of datagrams, none for
// silence), from a UDP socket on [::1] with a free port.
class ScriptedUdpPeer {
  public:
    using Script = std::function<std::vector<std::string>(const std::string& request)>;
    explicit ScriptedUdpPeer(Script script);
    ~ScriptedUdpPeer();
    ScriptedUdpPeer(const ScriptedUdpPeer&) = delete;
    ScriptedUdpPeer& operator=(const ScriptedUdpPeer&) = delete;

    uint16_t port() const { return port_; }
    std::string endpoint() const { return "[::1]:" + std::to_string(port_); }
    size_t requests() const { return requests_.load(); }

  private:
    Script script_;
    int fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<size_t> requests_{0};
    std::thread thread_;
};

// STUN datagrams built from the RFC: a binding success answering `request` with an address
// attribute (XOR-MAPPED-ADDRESS when `xored`), family from the address text.
std::string stun_success(const std::string& request, const std::string& address, uint16_t port,
                         bool xored = true);
// The same answer with another transaction ID.
std::string stun_success_other_transaction(const std::string& request, const std::string& address,
                                           uint16_t port);

// A UDP port of the address that nothing listens on right now.
uint16_t free_udp_port(const std::string& address);

}  // namespace korvel::testing
