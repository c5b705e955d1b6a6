#pragma once
// One local IPC connection: a connected unix-domain stream socket carrying one message per frame
// of the frame codec, with read and write buffers that start at 8192 bytes and grow only with the
// bytes of a frame. The same type serves the accepted end (the listener) and the connecting end
// (connect_ipc). A connection has one holder and is used by one task at a time; sending and
// reading never run at the same time on it.
//
// Every operation runs on the runtime of the calling coroutine, which one thread runs, and
// suspends while the socket is not ready; a read without a deadline after a short read waits for
// the socket without trying it first (see hangup_watch.h). None of them logs: the caller decides
// what a failure means.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qel_common/src/framing/bytes_codec.h"
#include "qel_common/src/framing/frame_reader.h"
#include "qel_common/src/io/deadline.h"
#include "qel_common/src/io/socket_io.h"
#include "qel_common/src/result.h"
#include "src/ipc/wire/ipc_replies.h"

namespace libkorvel::ipc {

class IpcConnection {
  public:
    using Socket = boost::asio::local::stream_protocol::socket;
    static constexpr size_t kBufferSize = 8192;

    // Takes over a connected, close-on-exec socket descriptor and registers it with the runtime
    // of the executor; the socket is switched to non-blocking mode.
    static qel_common::Result<IpcConnection> from_descriptor(const Socket::executor_type& executor,
                                                             int fd);

    IpcConnection(IpcConnection&&) noexcept = default;
    IpcConnection& operator=(IpcConnection&&) noexcept = default;

    Socket& socket() { return stream_.socket(); }

    // The next frame's payload, or no value at the end of the stream (after every complete frame
    // has been returned), or an error: the socket's, "bytes remaining on stream" when the peer
    // closed inside a frame, or "deadline has elapsed" when the deadline passed first, which
    // leaves the connection usable and the bytes read so far in the buffer. After an error has
    // been returned once, the next call reports the end of the stream. The frame is a view of
    // the read buffer, valid until the next read on this connection.
    boost::asio::awaitable<qel_common::FrameResult> read_frame(
        qel_common::io::Deadline deadline = std::nullopt) {
        return reader_.read_frame(stream_, deadline);
    }

    // The two steps of read_frame, for the serving loop, which answers the frames at hand
    // without suspending and waits only to read: the frame the read buffer holds (no value when
    // the next step is a read), and one read from the socket (no value when bytes or the end of
    // the stream arrived, or the failure that read_frame would return).
    std::optional<qel_common::FrameResult> buffered_frame() { return reader_.take_buffered(); }
    boost::asio::awaitable<std::optional<qel_common::FrameResult>> receive() {
        return reader_.receive(stream_, std::nullopt);
    }

    // receive read after read, without a coroutine frame of its own, while each read waits for
    // the socket's next edge (see hangup_watch.h), for the loop to await where it starts it:
    // `served(failure)` runs where each read completes, takes what the read gives, as receive
    // returns it, and tells whether to read again. The reads also end once the peer has ended
    // its half, with nothing for `served`: receive then reads the end. What `served` throws
    // comes out where the reads are awaited.
    bool receives_in_place() const { return stream_.reads_at_next_edge(); }
    template <typename Served>
    auto receive_in_place(Served served) {
        return stream_.read_at_next_edges(
            reader_.read_space(),
            [this, served = std::move(served)](
                std::optional<qel_common::Result<size_t>> read) mutable -> std::span<uint8_t> {
                if (!read || !served(reader_.take_read(std::move(*read))))
                    return {};
                return reader_.read_space();
            });
    }

    // Appends one frame to the write buffer without writing it: the holder flushes. Fails with
    // "Overflow" for a payload longer than a frame can hold, leaving the buffer as it was.
    qel_common::Result<void> queue_frame(qel_common::ByteView payload,
                                         SendSite where = SendSite::current());

    // queue_frame, then flush.
    boost::asio::awaitable<qel_common::Result<void>> send_frame(
        qel_common::ByteView payload, SendSite where = SendSite::current());

    // Writes the write buffer until it is empty. On failure the unwritten bytes stay and go first
    // with the next flush. try_flush writes only what the socket takes now: the outcome once the
    // buffer is empty or a write failed, or no value when the socket stopped taking bytes.
    boost::asio::awaitable<qel_common::Result<void>> flush();
    std::optional<qel_common::Result<void>> try_flush() {
        return qel_common::io::try_write_out(stream_, write_buffer_);
    }
    size_t unsent_bytes() const { return write_buffer_.size(); }

    // The place that sent the oldest frame still in the write buffer, for the line that reports
    // a failed flush.
    const SendSite& pending_send_site() const { return pending_send_site_; }

    // A connection reports the failure of a reply once: true for the first call only.
    bool first_send_failure() { return !std::exchange(send_failure_seen_, true); }

  private:
    explicit IpcConnection(Socket socket);

    qel_common::io::SocketStream<Socket> stream_;
    qel_common::FrameReader reader_{kBufferSize};
    qel_common::ByteBuffer write_buffer_{kBufferSize};
    bool send_failure_seen_ = false;
    SendSite pending_send_site_;
};

// Connects to the IPC socket of the postfix within the time limit. Fails with the system's error
// (no such file, connection refused), "deadline has elapsed", "paths must not contain interior
// null bytes" or "path must be shorter than SUN_LEN".
boost::asio::awaitable<qel_common::Result<IpcConnection>> connect_ipc(std::string postfix,
                                                                      uint64_t milliseconds);

}  // namespace libkorvel::ipc
