#pragma once
// A plain blocking client of the service's IPC socket, written apart from the service's own frame
// codec so that tests check the wire format rather than the codec against itself: the header is
// built from its definition (payload length shifted left by two, the header length minus one in
// the low two bits, shortest form, little-endian).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::testing {

// One frame: header and payload.
std::string frame_bytes(std::string_view payload);

class FrameClient {
  public:
    // Connects to the socket; check connected() afterwards.
    explicit FrameClient(const std::string& socket_path);
    // Takes over a connected socket descriptor.
    explicit FrameClient(int fd) : fd_(fd) {}
    ~FrameClient();
    FrameClient(FrameClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // errno of a failed connect.
    int connect_error() const { return connect_error_; }

    // Writes all the bytes; false when the socket fails.
    bool send_raw(std::string_view bytes);
    bool send_frame(std::string_view payload) { return send_raw(frame_bytes(payload)); }

    // The next frame's payload; none on a time-out, end of stream or error.
    std::optional<std::string> read_frame(
        std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True when the peer closes (reads end of stream) within the limit; bytes sent before are
    // discarded.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));

    void close();

  private:
    bool read_exact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    int connect_error_ = 0;
};

// Sends the bytes in one message with the descriptor `passed` attached (SCM_RIGHTS), with the
// flags of sendmsg; what sendmsg returns.
long send_with_descriptor(int fd, std::string_view bytes, int passed, int flags = 0);

// A client of a socket that a server is about to open: retries for up to ten seconds, and ends
// the process when the socket never accepts (a benchmark cannot go on without it).
FrameClient connect_when_listening(const std::string& socket_path);

}  // namespace korvel::testing
