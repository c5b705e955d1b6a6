/*
 * Runs a small TCP server for tests that answers framed requests with whatever a responder
 * function returns. The constructor binds two neighbouring ports and starts an accept thread,
 * which hands each accepted connection to a worker thread of its own. A worker reads one frame,
 * records it, asks the responder and writes the reply. The list of connections is shared under a
 * mutex, and one eventfd tells the waiting threads to stop. The payload helpers build protobuf
 * messages by hand, so replies don't depend on generated message code.
 */
#include "testsupport/fake_rendezvous_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "testsupport/frame_client.h"

namespace korvel::testing {

namespace {

// Protobuf varint: seven bits per byte, lowest first, with the top bit set on every byte but the
// last. For example, 300 becomes AC 02.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// The tag is the complete protobuf key, field number * 8 + 2 for a length-delimited field, not the
// bare field number.
std::string delimited(uint64_t tag, const std::string& body) {
    std::string out;
    put_varint(out, tag);
    put_varint(out, body.size());
    return out + body;
}

// A listening TCP socket on address:port, or -1.
int listen_on(const std::string& address, uint16_t port) {
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it selects the family.
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    // A port already in use ends here with -1, which the constructor takes as a sign to try
    // another one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes, or returns false on a stop request, end of stream, error or 20 seconds
// without data. The time limit starts again after each partial read. Asking for zero bytes
// succeeds at once, which lets an empty frame through.
bool read_exact(int fd, int stop_fd, char* out, size_t n) {
    while (n > 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, 20000) <= 0 || (fds[1].revents & POLLIN))
            return false;
        const ssize_t got = ::read(fd, out, n);
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One frame, read from its header's definition.
std::optional<std::string> read_frame(int fd, int stop_fd) {
    char first;
    if (!read_exact(fd, stop_fd, &first, 1))
        return std::nullopt;
    // The low two bits of the first byte hold the header length minus one, and the rest of the
    // little-endian header is the payload size. For 100 bytes in a two-byte header the value is
    // 100 * 4 + 1 = 0x191, sent as 91 01; shifting right by two gives 100 again.
    const size_t header_length = (static_cast<uint8_t>(first) & 3u) + 1;
    uint32_t header = static_cast<uint8_t>(first);
    for (size_t i = 1; i < header_length; ++i) {
        char byte;
        if (!read_exact(fd, stop_fd, &byte, 1))
            return std::nullopt;
        header |= uint32_t{static_cast<uint8_t>(byte)} << (8 * i);
    }
    std::string payload(header >> 2, '\0');
    if (!read_exact(fd, stop_fd, payload.data(), payload.size()))
        return std::nullopt;
    return payload;
}

void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the whole test process. The rest of the bytes is then dropped without a
        // report.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string nat_reply_payload(int32_t port,
                              std::optional<std::pair<int32_t, std::vector<std::string>>> update) {
    std::string body;
    // Zero is left out, as proto3 does for default values, so a reply with port 0 and no update
    // has an empty body.
    if (port != 0) {
        body += '\x08';
        // Widened with its sign before the cast, as protobuf encodes a negative int32: -1 takes
        // ten bytes, not five.
        put_varint(body, static_cast<uint64_t>(static_cast<int64_t>(port)));
    }
    if (update) {
        std::string list;
        if (update->first != 0) {
            list += '\x08';
            put_varint(list, static_cast<uint64_t>(static_cast<int64_t>(update->first)));
        }
        // Repeated entries are written even when empty, so the number of servers is kept.
        for (const std::string& server : update->second)
            list += delimited(0x12, server);
        body += delimited(0x12, list);
    }
    // Field 21 as a length-delimited member: 21 * 8 + 2 = 170, which goes out as the varint AA 01.
    return delimited(21 * 8 + 2, body);
}

std::string member25_payload() {
    // An empty message in field 25 is still present on the wire: the key 202 and length 0 give CA
    // 01 00.
    return delimited(25 * 8 + 2, "");
}

FakeResponder echo_port_responder() {
    return [](const FakeConnection& connection, size_t) {
        FakeReply reply;
        reply.frames.push_back(nat_reply_payload(connection.peer_port));
        return reply;
    };
}

// Runs the body on a separate thread because setns changes the network namespace of the calling
// thread only, and that thread ends here. Returns false, without running the body, if the
// namespace can't be opened or entered. The body must not throw, since an exception leaving a
// thread ends the process.
bool run_in_netns(const std::string& netns, const std::function<void()>& body) {
    bool entered = false;
    std::thread worker([&] {
        const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered)
            body();
    });
    worker.join();
    return entered;
}

FakeRendezvousServer::FakeRendezvousServer(FakeResponder responder, std::string address,
                                           std::string netns)
    : responder_(std::move(responder)), address_(std::move(address)) {
    auto make_listeners = [this] {
        std::mt19937 random(std::random_device{}());
        // Looks for a free pair, port and port - 1, with the higher one between 20000 and 59999.
        // If only the higher one can be bound, it is closed again before the next try. port_ is
        // set once both are listening, so it is still 0 after 200 failed tries.
        for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
            const auto port = static_cast<uint16_t>(20000 + random() % 40000);
            const int high = listen_on(address_, port);
            if (high < 0)
                continue;
            const int low = listen_on(address_, static_cast<uint16_t>(port - 1));
            if (low < 0) {
                ::close(high);
                continue;
            }
            listeners_[0] = high;
            listeners_[1] = low;
            port_ = port;
        }
    };
    // A socket stays in the namespace where it was created, so only the listeners need to be made
    // inside it; the accept thread can run outside.
    if (netns.empty())
        make_listeners();
    else
        run_in_netns(netns, make_listeners);
    // Written once on shutdown and not read by the threads, so it stays readable and wakes all
    // that poll it, however many there are.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (port_ != 0)
        acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRendezvousServer::~FakeRendezvousServer() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    // The accept thread is joined first because it is the one that adds to workers_; after that
    // the list can't change while it is walked. The descriptors are closed last, when no thread
    // polls them any more. A responder still running delays this until it returns.
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto& worker : workers_)
        worker.join();
    for (int fd : listeners_)
        if (fd >= 0)
            ::close(fd);
    ::close(stop_fd_);
}

std::string FakeRendezvousServer::endpoint() const {
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    if (address_.find(':') != std::string::npos)
        return "[" + address_ + "]:" + std::to_string(port_);
    return address_ + ":" + std::to_string(port_);
}

std::vector<FakeConnection> FakeRendezvousServer::connections() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can inspect it without the lock while workers go on adding
    // entries.
    return connections_;
}

bool FakeRendezvousServer::wait_for_connections(size_t count,
                                                std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            size_t complete = 0;
            // Only connections whose request has arrived count. One that closed before sending a
            // whole frame stays in the list but doesn't help to reach the count.
            for (const auto& c : connections_)
                complete += c.request.has_value() ? 1 : 0;
            if (connections_.size() >= count && complete >= count)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void FakeRendezvousServer::accept_loop() {
    size_t index = 0;
    for (;;) {
        pollfd fds[3] = {
            {listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0)
            continue;
        if (fds[2].revents & POLLIN)
            return;
        // Listener 0 is on port_ and listener 1 on port_ - 1, so subtracting the position gives
        // the port the client connected to.
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd =
                ::accept4(listeners_[i], reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            FakeConnection connection;
            connection.listen_port = static_cast<uint16_t>(port_ - i);
            char text[INET6_ADDRSTRLEN] = {};
            if (peer.ss_family == AF_INET6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
                ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
                connection.peer_port = ntohs(in6->sin6_port);
            } else {
                auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
                ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
                connection.peer_port = ntohs(in4->sin_port);
            }
            connection.peer_address = text;
            // The worker gets its own copy of the connection, since the local one ends with this
            // pass of the loop. The index counts accepted connections from 0.
            workers_.emplace_back([this, fd, connection, index] { serve(fd, connection, index); });
            ++index;
        }
    }
}

void FakeRendezvousServer::serve(int fd, FakeConnection connection, size_t index) {
    size_t slot;
    {
        std::lock_guard lock(mutex_);
        // Workers may reach the lock in another order than they were accepted, so the slot can
        // differ from the index. The position is kept instead of a reference because later
        // additions may move the vector's elements.
        slot = connections_.size();
        connections_.push_back(connection);
    }
    connection.request = read_frame(fd, stop_fd_);
    {
        std::lock_guard lock(mutex_);
        // Published before the reply is made, so a test that has seen the answer also finds the
        // request in connections().
        connections_[slot].request = connection.request;
    }
    if (connection.request) {
        // Called without the lock and possibly from several workers at once, so a responder that
        // keeps state must guard it itself.
        FakeReply reply = responder_(connection, index);
        // Frames get their header from frame_bytes, while the raw bytes follow as they are, which
        // allows a reply that is not a well-formed frame.
        for (const std::string& frame : reply.frames)
            write_all(fd, frame_bytes(frame));
        write_all(fd, reply.raw);
        if (!reply.close) {
            // Hold the connection until the peer closes it or the server stops.
            char sink[256];
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
                if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN))
                    break;
                if (::read(fd, sink, sizeof sink) <= 0)
                    break;
            }
        }
    }
    ::close(fd);
}

}  // namespace korvel::testing
