#include "testsupport/frame_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvel::testing {

std::string frame_bytes(std::string_view payload) {
    const uint64_t n = payload.size();
    // The low two bits hold the header length, so one byte leaves 6 bits for the size, two leave
    // 14 and three leave 22. A 64-byte payload no longer fits one byte: 64 << 2 | 1 is 0x101, sent
    // as 01 01.
    unsigned header_length = n < (1u << 6) ? 1 : n < (1u << 14) ? 2 : n < (1u << 22) ? 3 : 4;
    const uint64_t header = (n << 2) | (header_length - 1);
    std::string out;
    for (unsigned i = 0; i < header_length; ++i)
        out.push_back(static_cast<char>((header >> (8 * i)) & 0xFF));
    out.append(payload);
    return out;
}

FrameClient::FrameClient(const std::string& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        connect_error_ = errno;
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close(), which may overwrite errno.
        connect_error_ = errno;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

FrameClient::~FrameClient() {
    close();
}

void FrameClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool FrameClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the test
        // process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long send_with_descriptor(int fd, std::string_view bytes, int passed, int flags) {
    iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
}

bool FrameClient::read_exact(char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
        // Recomputed each round, since data may arrive in pieces. Less than a millisecond left
        // truncates to 0 and counts as expired; a negative value passed to poll would wait without
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::recv(fd_, out + done, n - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

std::optional<std::string> FrameClient::read_frame(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    unsigned char first = 0;
    if (!read_exact(reinterpret_cast<char*>(&first), 1, deadline))
        return std::nullopt;
    const unsigned header_length = (first & 3u) + 1;
    uint64_t header = first;
    for (unsigned i = 1; i < header_length; ++i) {
        unsigned char byte = 0;
        if (!read_exact(reinterpret_cast<char*>(&byte), 1, deadline))
            return std::nullopt;
        header |= uint64_t{byte} << (8 * i);
    }
    std::string payload(header >> 2, '\0');
    // An empty payload asks for 0 bytes, which succeeds even when the deadline has just passed.
    if (!read_exact(payload.data(), payload.size(), deadline))
        return std::nullopt;
    return payload;
}

bool FrameClient::closed_by_peer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted wait goes back to the deadline check above.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR && errno != EAGAIN)
            return true;  // reset counts as closed
    }
}

FrameClient connect_when_listening(const std::string& socket_path) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
        // A FrameClient connects only in its constructor, so each try makes a new one; 5000 pauses
        // of 2 ms add up to ten seconds.
        FrameClient client(socket_path);
        if (client.connected())
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::abort();
}

}  // namespace korvel::testing
