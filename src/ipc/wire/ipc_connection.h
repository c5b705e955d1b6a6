#pragma once
// One local IPC connection: a connected unix-domain stream socket carrying one message per frame
// of the frame codec, with read and write buffers that start at 8192 bytes and grow only with the
// bytes of a frame. The same type serves the accepted end (the listener) and the connecting end
// (connect_ipc). A connection has one holder and is used by one task at a time; sending and
// reading never run at the same time on it.
//
// Every operation runs on the runtime of the calling coroutine and suspends while the socket is
// not ready. None of them logs: the caller decides what a failure means.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <optional>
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

    // Appends one frame to the write buffer (flushing it first when it holds 8192 bytes or more)
    // and, unless replies are batched, writes until the buffer is empty. On failure the unwritten
    // bytes stay and go first with the next send or flush.
    boost::asio::awaitable<qel_common::Result<void>> send_frame(
        qel_common::ByteView payload, SendSite where = SendSite::current());

    // Writes the write buffer until it is empty; the bytes a failed write left stay.
    boost::asio::awaitable<qel_common::Result<void>> flush();
    bool has_unsent_bytes() const { return !write_buffer_.empty(); }

    // With batched replies, send_frame only appends (writing first once the buffer holds 8192
    // bytes), and the holder calls flush before it waits for the peer: replies to a burst of
    // pipelined requests leave in a few large writes instead of one write each.
    void set_batched_replies(bool batched) { batched_replies_ = batched; }

    // Whether the next read_frame can answer from the read buffer alone, without the socket.
    bool frame_buffered() const { return reader_.frame_buffered(); }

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
    bool batched_replies_ = false;
    bool send_failure_seen_ = false;
    SendSite pending_send_site_;
};

// Connects to the IPC socket of the postfix within the time limit. Fails with the system's error
// (no such file, connection refused), "deadline has elapsed", "paths must not contain interior
// null bytes" or "path must be shorter than SUN_LEN".
boost::asio::awaitable<qel_common::Result<IpcConnection>> connect_ipc(std::string postfix,
                                                                      uint64_t milliseconds);

}  // namespace libkorvel::ipc
