/*
 * Forwards sending and receiving to whichever transport the stream holds, so callers need not know
 * the kind.
 */
#include "qel_common/src/stream/transport_stream.h"

namespace qel_common::stream {

using boost::asio::awaitable;

awaitable<Result<void>> TransportStream::send_bytes(ByteView bytes) {
    // A null tcp() means the variant holds the websocket, which makes the dereference below valid.
    if (auto* framed = tcp())
        co_return co_await framed->send_frame_bytes(bytes);
    co_return co_await websocket()->send_ws_bytes(bytes);
}

awaitable<tcp::NextFrame> TransportStream::next_frame_timeout(uint64_t milliseconds) {
    if (auto* framed = tcp())
        co_return co_await framed->next_tcp_frame_timeout(milliseconds);
    co_return co_await websocket()->next_ws_frame_timeout(milliseconds);
}

awaitable<Result<void>> send_message(TransportStream& stream, const MessageEncoder& encode) {
    // Encoding finishes before any sending, so a failed encoder puts nothing on the stream; the
    // bytes live in this coroutine until the send ends.
    auto bytes = encode();
    if (!bytes.ok())
        co_return std::move(bytes).error();
    co_return co_await stream.send_bytes(*bytes);
}

awaitable<tcp::NextFrame> next_frame_timeout(TransportStream& stream, uint64_t milliseconds) {
    co_return co_await stream.next_frame_timeout(milliseconds);
}

}  // namespace qel_common::stream
