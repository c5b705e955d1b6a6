#pragma once
// One local IPC connection: a connected unix-domain stream socket carrying one message per frame
// of the frame codec, with read and write buffers that start at 8192 bytes and grow only with the
// bytes of a frame. The same type serves the accepted end (the listener) and the connecting end
// (connect_ipc). A connection has one holder and is used by one task at a time; sending and
// reading never run at the same time on it.
//
// Every operation runs on the runtime of the calling coroutine, which one thread runs, and
// suspends while the socket is not ready. The socket is read when its runtime's readiness set
// reports it (see readiness_loop.h, whose rules a connection keeps): after a read that ended
// short, the next waits for the set's report without trying the socket first. None of the
// operations logs: the caller decides what a failure means.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qel_common/src/framing/bytes_codec.h"
#include "qel_common/src/framing/frame_reader.h"
#include "qel_common/src/io/deadline.h"
#include "qel_common/src/io/readiness_loop.h"
#include "qel_common/src/io/socket_io.h"
#include "qel_common/src/result.h"
#include "qel_common/src/source_site.h"

namespace libkorvel::ipc {

// The place a reply was sent from, for the line that reports that it could not be sent.
using SendSite = qel_common::SourceSite;

class IpcConnection {
  public:
    using Socket = qel_common::io::ReadySocket;
    static constexpr size_t kBufferSize = 8192;

    // Takes over a connected, close-on-exec socket descriptor and registers it with the runtime
    // of the executor; the socket is switched to non-blocking mode. The descriptor is closed
    // when that fails.
    static qel_common::Result<IpcConnection> from_descriptor(const Socket::executor_type& executor,
                                                             int fd);

    IpcConnection(IpcConnection&&) noexcept = default;
    IpcConnection& operator=(IpcConnection&&) noexcept = default;

    Socket& socket() { return socket_; }

    // The next frame's payload, or no value at the end of the stream (after every complete frame
    // has been returned), or an error: the socket's, "bytes remaining on stream" when the peer
    // closed inside a frame, or "deadline has elapsed" when the deadline passed first, which
    // leaves the connection usable and the bytes read so far in the buffer. After an error has
    // been returned once, the next call reports the end of the stream. The frame is a view of
    // the read buffer, valid until the next read on this connection.
    boost::asio::awaitable<qel_common::FrameResult> read_frame(
        qel_common::io::Deadline deadline = std::nullopt) {
        return reader_.read_frame(socket_, deadline);
    }

    // The two steps of read_frame for the serving loop, which answers the frames at hand without
    // suspending: the frame the read buffer holds (no value when the next step is a read), and
    // one read from the socket without waiting. The read gives no value when it would find
    // nothing yet (wait for the set's next report); else no frame result when bytes or the end
    // of the stream arrived, or the failure that read_frame would return.
    std::optional<qel_common::FrameResult> buffered_frame() { return reader_.take_buffered(); }
    std::optional<std::optional<qel_common::FrameResult>> receive_at_hand() {
        auto read = socket_.try_read_some(reader_.read_space());
        if (!read)
            return std::nullopt;
        return reader_.take_read(std::move(*read));
    }

    // Serves the connection where the readiness loop takes its reports, for the loop to await
    // where it starts it: `step()` (which must outlive the operation) reads with receive_at_hand
    // and answers what it can, and returns whether to wait for the next report or to end; what
    // it throws comes out where the operation is awaited.
    template <typename StepFunction>
    auto serve_in_place(StepFunction& step) {
        return socket_.async_serve([&step] { return step(); }, boost::asio::deferred);
    }

    // Appends one frame to the write buffer without writing it: the holder flushes. Fails with
    // "Overflow" for a payload longer than a frame can hold, leaving the buffer as it was; once a
    // write has failed, drops the frame and fails with that write's error.
    qel_common::Result<void> queue_frame(qel_common::ByteView payload,
                                         SendSite where = SendSite::current());

    // queue_frame, then flush.
    boost::asio::awaitable<qel_common::Result<void>> send_frame(
        qel_common::ByteView payload, SendSite where = SendSite::current());

    // Writes the write buffer until it is empty. try_flush writes only what the socket takes now:
    // the outcome once the buffer is empty or a write failed, or no value when the socket stopped
    // taking bytes. A write that fails (not one the socket is too full for) drops what the buffer
    // holds: a stream socket whose write failed takes nothing more, and bytes kept for it would
    // only pile up behind the peer's reads, which go on.
    boost::asio::awaitable<qel_common::Result<void>> flush();
    std::optional<qel_common::Result<void>> try_flush() {
        auto done = qel_common::io::try_write_out(socket_, write_buffer_);
        if (done && !done->ok()) [[unlikely]]
            drop_unsendable(done->error());
        return done;
    }
    size_t unsent_bytes() const { return write_buffer_.size(); }

    // The place that sent the oldest frame still in the write buffer, for the line that reports
    // a failed flush.
    const SendSite& pending_send_site() const { return pending_send_site_; }

    // A connection reports the failure of a reply once: true for the first call only.
    bool first_send_failure() { return !std::exchange(send_failure_seen_, true); }
    bool send_failure_reported() const { return send_failure_seen_; }

  private:
    explicit IpcConnection(Socket socket);
    void drop_unsendable(const qel_common::Error& failure);

    Socket socket_;
    qel_common::FrameReader reader_{kBufferSize};
    qel_common::ByteBuffer write_buffer_{kBufferSize};
    bool send_failure_seen_ = false;
    SendSite pending_send_site_;
    // The error of the write that failed; from then on nothing is written.
    std::optional<qel_common::Error> write_failure_;
};

// Connects to the IPC socket of the postfix within the time limit; a listener whose backlog is
// full is tried again until then. Fails with the system's error (no such file, connection
// refused), "deadline has elapsed", "paths must not contain interior null bytes" or "path must be
// shorter than SUN_LEN".
boost::asio::awaitable<qel_common::Result<IpcConnection>> connect_ipc(std::string postfix,
                                                                      uint64_t milliseconds);

}  // namespace libkorvel::ipc
