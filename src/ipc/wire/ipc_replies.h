#pragma once
// What the serving side does with a reply that could not be sent: one line at debug level, the
// error with its causes, ", ", the module path, ":" and the place of the send (file, line and
// column), and otherwise nothing: the next read on the connection decides its fate. A connection
// writes the line once, for its first failed send: a client that vanishes while it pipelines
// would otherwise cost one line per lost reply. A failed write loses the replies waiting with it
// and every later one (see IpcConnection::try_flush): a client that stops reading but goes on
// asking has its requests handled, and its replies cost the service nothing.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "qel_common/src/result.h"
#include "src/ipc/wire/ipc_connection.h"

namespace libkorvel::ipc {

// Logs the failure unless the connection already reported one.
void log_reply_failure(IpcConnection& connection, const qel_common::Error& error,
                       const SendSite& where);

// Appends one reply to those the connection holds back; a payload too long for a frame, or any
// reply once a write has failed, is logged as above and dropped.
void queue_reply(IpcConnection& connection, std::string_view json,
                 const SendSite& where = SendSite::current());

// Writes the replies the connection holds back, as far as the socket takes them without waiting;
// true when nothing is left to wait for: all were written, or the failure was logged as above,
// with the place that sent the oldest of them, and they were dropped.
bool try_flush_replies(IpcConnection& connection);

// As try_flush_replies, waiting for the socket until every reply is written or the write failed.
boost::asio::awaitable<void> flush_replies(IpcConnection& connection);

}  // namespace libkorvel::ipc
