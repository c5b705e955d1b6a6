/*
 * Moves bytes over a non-blocking socket by trying the operation first and suspending in
 * wait_ready when it would block. The TCP stream's read_some and write_some loop between attempt
 * and wait, so their callers see a byte count or an error, not a would-block. write_all and
 * read_exact repeat those calls until a whole span is done, and pass the same absolute deadline
 * each time, so the limit covers the total and not each piece.
 */
#include "qel_common/src/tcp/byte_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace qel_common::tcp {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
// Completions deliver their error code as a value instead of throwing, which the structured
// bindings below rely on.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again ||
           ec == asio::error::interrupted;
}
}  // namespace

Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return Error::from_errno(ec.value());
    return Error(ErrorKind::Other, ec.message());
}

awaitable<Result<void>> wait_ready(Socket& socket, Socket::wait_type what, Deadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!deadline) {
        auto [ec] = co_await socket.async_wait(what, kAwait);
        if (ec)
            co_return error_from(ec);
        co_return ok_result();
    }
    // Checked before waiting, so a limit that has already passed is reported even when the socket
    // is ready.
    if (Clock::now() >= *deadline)
        co_return deadline_elapsed();
    asio::steady_timer timer(socket.get_executor(), *deadline);
    // Errors arrive as values, so the first operation to finish wins even if it failed, and the
    // operator cancels the other. Index 0 is the socket, index 1 the timer.
    auto first = co_await (socket.async_wait(what, kAwait) || timer.async_wait(kAwait));
    if (first.index() == 1)
        co_return deadline_elapsed();
    if (auto [ec] = std::get<0>(first); ec)
        co_return error_from(ec);
    co_return ok_result();
}

awaitable<Result<size_t>> TcpByteStream::read_some(std::span<uint8_t> into, Deadline deadline) {
    for (;;) {
        boost::system::error_code ec;
        // The span must not be empty: a read of no bytes returns 0, which callers take for the end
        // of the stream.
        const size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
        if (ec == asio::error::eof)
            co_return size_t{0};
        if (would_block(ec)) {
            auto ready = co_await wait_ready(socket_, Socket::wait_read, deadline);
            if (!ready.ok())
                co_return std::move(ready).error();
            continue;
        }
        if (ec)
            co_return error_from(ec);
        co_return n;
    }
}

awaitable<Result<size_t>> TcpByteStream::write_some(ByteView from, Deadline deadline) {
    for (;;) {
        boost::system::error_code ec;
        const size_t n = socket_.write_some(asio::buffer(from.data(), from.size()), ec);
        if (would_block(ec)) {
            auto ready = co_await wait_ready(socket_, Socket::wait_write, deadline);
            if (!ready.ok())
                co_return std::move(ready).error();
            continue;
        }
        if (ec)
            co_return error_from(ec);
        co_return n;
    }
}

awaitable<Result<size_t>> BufferedByteStream::read_some(std::span<uint8_t> into,
                                                        Deadline deadline) {
    // Pending bytes are returned alone, without topping up from the inner stream, so bytes at hand
    // never wait for the network. With 10 pending and room for 4, three calls give 4, 4 and 2; the
    // fourth reads the inner stream.
    if (pending_.empty())
        co_return co_await inner_->read_some(into, deadline);
    const size_t n = std::min(into.size(), pending_.size());
    std::memcpy(into.data(), pending_.data(), n);
    pending_.consume(n);
    co_return n;
}

awaitable<Result<void>> write_all(ByteStream& stream, ByteView bytes, Deadline deadline) {
    while (!bytes.empty()) {
        auto n = co_await stream.write_some(bytes, deadline);
        if (!n.ok())
            co_return std::move(n).error();
        // Without this check a stream that accepts nothing would keep the loop running forever.
        if (*n == 0)
            co_return Error(ErrorKind::WriteZero, "failed to write frame to transport");
        bytes = bytes.subspan(*n);
    }
    co_return ok_result();
}

awaitable<Result<void>> read_exact(ByteStream& stream, std::span<uint8_t> into, Deadline deadline) {
    while (!into.empty()) {
        auto n = co_await stream.read_some(into, deadline);
        if (!n.ok())
            co_return std::move(n).error();
        if (*n == 0)
            co_return Error(ErrorKind::UnexpectedEof, "early eof");
        into = into.subspan(*n);
    }
    co_return ok_result();
}

}  // namespace qel_common::tcp
