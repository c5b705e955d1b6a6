/*
 * Queues and writes the serving side's replies, and turns send failures into at most one log line
 * per connection. A queued reply stays in the connection's write buffer until one of the flush
 * functions runs.
 */
#include "src/ipc/wire/ipc_replies.h"

#include "qel_common/src/log.h"
#include "src/ipc/wire/ipc_connection.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

void log_reply_failure(IpcConnection& connection, const qel_common::Error& error,
                       const SendSite& where) {
    // The call also sets the connection's flag, which serve_ipc_connection checks before it
    // closes.
    if (!connection.first_send_failure())
        return;
    QLOG_DEBUG("{}, {}:{}:{}:{}", error.message(), LOG_TARGET, where.file_name(), where.line(),
               where.column());
}

void queue_reply(IpcConnection& connection, std::string_view json, const SendSite& where) {
    auto queued = connection.queue_frame(qel_common::as_bytes(json), where);
    if (!queued.ok())
        log_reply_failure(connection, queued.error(), where);
}

bool try_flush_replies(IpcConnection& connection) {
    auto flushed = connection.try_flush();
    if (!flushed)
        return false;
    // The failed write has emptied the buffer, but the send site is kept and can still be named.
    if (!flushed->ok())
        log_reply_failure(connection, flushed->error(), connection.pending_send_site());
    return true;
}

boost::asio::awaitable<void> flush_replies(IpcConnection& connection) {
    // If the socket takes everything now, or the write fails, there is nothing to wait for.
    if (try_flush_replies(connection))
        co_return;
    auto flushed = co_await connection.flush();
    if (!flushed.ok())
        log_reply_failure(connection, flushed.error(), connection.pending_send_site());
}

}  // namespace libkorvel::ipc
