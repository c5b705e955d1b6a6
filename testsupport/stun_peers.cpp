/*
 * Builds STUN binding answers byte by byte and provides two kinds of peer for a client to talk to:
 * a turnserver child process and a scripted UDP socket served by a thread. The Coturn constructor
 * picks a port, spawns the server and pings it, so it returns only after an answer came or an
 * attempt to get one failed. ScriptedUdpPeer passes requests to the test's script on its own
 * thread until an eventfd tells that thread to stop. Both destructors wait for their child or
 * thread to end before they release what it was using.
 */
#include "testsupport/stun_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "testsupport/fake_rendezvous_server.h"

extern char** environ;

namespace korvel::testing {

namespace {

sockaddr_in6 v6_address(const std::string& address, uint16_t port) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
    return in6;
}

// Appends the high byte first, as STUN fields are in network order: 0x0101 goes out as 01 01, and
// 0x2112 as 21 12.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

constexpr uint32_t kCookie = 0x2112A442;

// Builds the attribute value first, because both length fields depend on its size, then puts the
// 20-byte header and the attribute header in front. The transaction must hold at least 12 bytes,
// since the mask copies that many from it.
std::string stun_answer(const std::string& transaction, const std::string& address, uint16_t port,
                        bool xored) {
    std::string value;
    unsigned char raw[16] = {};
    const bool v6 = address.find(':') != std::string::npos;
    ::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), raw);
    const size_t length = v6 ? 16 : 4;
    value += '\0';
    value += static_cast<char>(v6 ? 2 : 1);
    // The port is XORed with the upper half of the cookie, 0x2112: port 3478 (0x0D96) is sent as
    // 0x2C84.
    put16(value, xored ? static_cast<uint16_t>(port ^ (kCookie >> 16)) : port);
    unsigned char mask[16];
    for (int i = 0; i < 4; ++i)
        mask[i] = static_cast<unsigned char>(kCookie >> (24 - 8 * i));
    // The mask is the cookie followed by the transaction ID. An IPv4 address uses only the four
    // cookie bytes, while an IPv6 address uses all 16, so its encoded form changes with the
    // transaction.
    std::memcpy(mask + 4, transaction.data(), 12);
    for (size_t i = 0; i < length; ++i)
        value += static_cast<char>(raw[i] ^ (xored ? mask[i] : 0));
    std::string out;
    put16(out, 0x0101);
    // The message length leaves out the 20-byte header: 4 bytes of attribute header plus the
    // value, so 12 for IPv4 (value of 8) and 24 for IPv6 (value of 20). Both are multiples of
    // four, so no padding is needed.
    put16(out, static_cast<uint16_t>(4 + value.size()));
    out += static_cast<char>(kCookie >> 24);
    out += static_cast<char>((kCookie >> 16) & 0xFF);
    out += static_cast<char>((kCookie >> 8) & 0xFF);
    out += static_cast<char>(kCookie & 0xFF);
    out += transaction;
    put16(out, xored ? 0x0020 : 0x0001);
    put16(out, static_cast<uint16_t>(value.size()));
    return out + value;
}

// A plain binding request, to see whether a server answers.
bool stun_ping(const std::string& address, uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::string request;
    put16(request, 0x0001);
    put16(request, 0);
    request += "\x21\x12\xA4\x42";
    request += "pingpingping";
    auto to = v6_address(address, port);
    bool answered = false;
    // The request is sent again on each round because a server that is still starting loses the
    // earlier ones. With 200 ms per silent round, this gives up after about 10 seconds.
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buffer[512];
            answered = ::recv(fd, buffer, sizeof buffer, 0) >= 20;
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace

std::string stun_success(const std::string& request, const std::string& address, uint16_t port,
                         bool xored) {
    // Bytes 8 to 19 of a STUN message are the transaction ID, which the answer must echo. A
    // request shorter than 8 bytes makes substr throw.
    return stun_answer(request.substr(8, 12), address, port, xored);
}

std::string stun_success_other_transaction(const std::string& request, const std::string& address,
                                           uint16_t port) {
    std::string transaction = request.substr(8, 12);
    // Flipping bits in one byte is enough: XOR with a nonzero value always changes it, so the ID
    // can never equal the requested one.
    transaction[0] = static_cast<char>(transaction[0] ^ 0x55);
    return stun_answer(transaction, address, port, true);
}

uint16_t free_udp_port(const std::string& address) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Ports fall between 20000 and 59999. Binding is the test of whether one is free; after
        // 200 failures the result is 0.
        const auto port = static_cast<uint16_t>(20000 + random() % 40000);
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto at = v6_address(address, port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    return 0;
}

Coturn::Coturn(std::string address, std::string netns) : address_(std::move(address)) {
    char pattern[] = "/tmp/korvel-coturn-XXXXXX";
    if (!::mkdtemp(pattern))
        return;
    folder_ = pattern;
    // Choosing the port, spawning and pinging stay together in one callable, so that with a
    // namespace given all three go through run_in_netns and concern the same network.
    auto start = [this] {
        port_ = free_udp_port(address_);
        const std::string port = std::to_string(port_);
        const std::string log = (folder_ / "turn.log").string();
        const std::string db = (folder_ / "turndb").string();
        const std::string pid = (folder_ / "turn.pid").string();
        std::vector<std::string> args = {"turnserver",   "-n",
                                         "--stun-only",  "--listening-ip",
                                         address_,       "--listening-port",
                                         port,           "--no-tls",
                                         "--no-dtls",    "--no-cli",
                                         "--log-file",   log,
                                         "--simple-log", "--no-stdout-log",
                                         "--userdb",     db,
                                         "--pidfile",    pid};
        // These pointers refer to the strings in args, which must stay alive and unchanged until
        // the spawn call returns.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (folder_ / "out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the opening of descriptor 1, so that errors land in out.txt too.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0)
            ready_ = stun_ping(address_, port_);
    };
    if (netns.empty())
        start();
    else
        run_in_netns(netns, start);
}

Coturn::~Coturn() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        // Allows about 2 seconds (100 rounds of 20 ms) for a normal exit before SIGKILL. Setting
        // pid_ to -1 once the child is reaped keeps the code below from signalling a pid that no
        // longer belongs to it.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    std::error_code ignored;
    if (!folder_.empty())
        std::filesystem::remove_all(folder_, ignored);
}

std::string Coturn::endpoint() const {
    return "[" + address_ + "]:" + std::to_string(port_);
}

ScriptedUdpPeer::ScriptedUdpPeer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto at = v6_address("::1", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    // Port 0 let the system choose, so the real port has to be read back.
    socklen_t length = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin6_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            // Poll has no timeout; the destructor's write to stop_fd_ is what wakes an idle
            // thread.
            if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN))
                return;
            char buffer[2048];
            sockaddr_in6 from{};
            socklen_t from_length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_length);
            // A STUN header alone takes 20 bytes. This also skips a failed receive (-1), and
            // guarantees that stun_success can cut the transaction ID out of what the script gets.
            if (n < 20)
                continue;
            // Counted before the script runs, so a client that has its answer already finds the
            // request in requests().
            ++requests_;
            for (const std::string& answer : script_(std::string(buffer, n)))
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         from_length);
        }
    });
}

ScriptedUdpPeer::~ScriptedUdpPeer() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    // The thread still uses both descriptors and the script until it is joined, so closing comes
    // after.
    thread_.join();
    ::close(fd_);
    ::close(stop_fd_);
}

}  // namespace korvel::testing
