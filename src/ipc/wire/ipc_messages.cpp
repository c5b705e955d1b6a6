/*
 * Carries messages over a connection, one JSON text per frame. Sending encodes the message and
 * hands it to the connection, while both timed and untimed receiving go through next_message,
 * which reads one frame and leaves its meaning to message_from_frame.
 */
#include "src/ipc/wire/ipc_messages.h"

#include "src/ipc/message/data_json.h"

namespace libkorvel::ipc {

using boost::asio::awaitable;
using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Frame;
using qel_common::Result;

awaitable<Result<void>> send_ipc_message(IpcConnection& connection, const Data& message,
                                         SendSite where) {
    // The connection gets only a view of this text, which lives in the coroutine's frame until the
    // send is over.
    const std::string text = encode_data_json(message);
    co_return co_await connection.send_frame(qel_common::as_bytes(text), where);
}

awaitable<Result<std::optional<Frame>>> read_into_frame_buffer(IpcConnection& connection) {
    co_return co_await connection.read_frame();
}

Result<std::optional<Data>> message_from_frame(qel_common::FrameResult frame) {
    if (!frame.ok())
        return std::move(frame).error();
    // The end of the stream becomes an error here, so an empty optional in the result means only
    // that a frame did not decode, and the caller can read on.
    if (!*frame)
        return Error(ErrorKind::Other, "reset by the peer");
    return decode_data_message(**frame);
}

namespace {

awaitable<Result<std::optional<Data>>> next_message(IpcConnection& connection,
                                                    qel_common::io::Deadline deadline) {
    auto frame = co_await connection.read_frame(deadline);
    co_return message_from_frame(std::move(frame));
}

}  // namespace

awaitable<Result<std::optional<Data>>> next_ipc_message(IpcConnection& connection) {
    co_return co_await next_message(connection, std::nullopt);
}

awaitable<Result<std::optional<Data>>> next_ipc_message_timeout(IpcConnection& connection,
                                                                uint64_t milliseconds) {
    // The limit counts from when the call is awaited and covers the whole frame, not each read.
    co_return co_await next_message(connection, qel_common::io::deadline_after(milliseconds));
}

}  // namespace libkorvel::ipc
