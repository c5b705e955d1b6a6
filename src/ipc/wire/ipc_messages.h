#pragma once
// Messages over an IPC connection: one message of the message model per frame, as its compact
// JSON text.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "qel_common/src/framing/bytes_codec.h"
#include "qel_common/src/result.h"
#include "src/ipc/message/data.h"
#include "src/ipc/wire/ipc_connection.h"

namespace libkorvel::ipc {

// Writes one message (its compact JSON text) as one frame; "Overflow" for a text longer than a
// frame can hold, "failed to write frame to transport" when the socket takes nothing, or the
// system's error. After a failed write the connection writes nothing more: each later send
// fails at once with that write's error.
boost::asio::awaitable<qel_common::Result<void>> send_ipc_message(
    IpcConnection& connection, const Data& message, SendSite where = SendSite::current());

// The next message; no message when a frame arrived that does not decode into one (it is
// consumed); "reset by the peer" at the end of the stream; or the reading error.
boost::asio::awaitable<qel_common::Result<std::optional<Data>>> next_ipc_message(
    IpcConnection& connection);

// As next_ipc_message, failing with "deadline has elapsed" when no frame completes in time.
boost::asio::awaitable<qel_common::Result<std::optional<Data>>> next_ipc_message_timeout(
    IpcConnection& connection, uint64_t milliseconds);

// The message a frame read carries, as next_ipc_message returns it.
qel_common::Result<std::optional<Data>> message_from_frame(qel_common::FrameResult frame);

// The frame-reading step beneath next_ipc_message: a frame, no value at the end of the stream,
// or an error.
boost::asio::awaitable<qel_common::Result<std::optional<qel_common::Frame>>> read_into_frame_buffer(
    IpcConnection& connection);

}  // namespace libkorvel::ipc
