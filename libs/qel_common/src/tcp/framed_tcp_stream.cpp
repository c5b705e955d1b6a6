#include "qel_common/src/tcp/framed_tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/this_coro.hpp>

#include <charconv>

#include <fmt/format.h>

#include "qel_common/src/tcp/socket_factory.h"

namespace qel_common::tcp {

namespace asio = boost::asio;
using asio::awaitable;

FramedTcpStream::FramedTcpStream(std::unique_ptr<ByteStream> stream, Endpoint local_address)
    : stream_(std::move(stream)), local_address_(local_address) {}

awaitable<Result<void>> FramedTcpStream::send_frame_bytes(ByteView payload) {
    if (encryption_) {
        // The sealed bytes stay in this coroutine's frame because send_raw_frame receives only a
        // view and may suspend while using it.
        const Bytes sealed = encryption_->encrypt_frame(payload);
        co_return co_await send_raw_frame(sealed);
    }
    co_return co_await send_raw_frame(payload);
}

awaitable<Result<void>> FramedTcpStream::send_raw_frame(ByteView payload) {
    const io::Deadline deadline = io::optional_deadline(send_timeout_ms_);
    if (write_buffer_.size() >= kBufferSize) {
        auto written = co_await io::write_out(*stream_, write_buffer_, deadline);
        if (!written.ok())
            co_return written;
    }
    auto encoded = reader_.codec().encode_frame(payload, write_buffer_);
    if (!encoded.ok())
        co_return encoded;
    co_return co_await io::write_out(*stream_, write_buffer_, deadline);
}

awaitable<NextFrame> FramedTcpStream::next_tcp_frame(io::Deadline deadline) {
    auto frame = co_await reader_.read_frame(*stream_, deadline);
    if (!encryption_ || !frame.ok() || !*frame)
        co_return frame;
    opened_.assign((*frame)->begin(), (*frame)->end());
    auto opened = encryption_->decrypt_frame(opened_);
    if (!opened.ok())
        co_return std::move(opened).error();
    co_return std::optional<Frame>{Frame(opened_)};
}

awaitable<NextFrame> FramedTcpStream::next_tcp_frame_timeout(uint64_t milliseconds) {
    auto next = co_await next_tcp_frame(io::deadline_after(milliseconds));
    if (!next.ok() && io::is_deadline_elapsed(next.error()))
        co_return std::optional<Frame>{};
    co_return next;
}

awaitable<Result<std::vector<Endpoint>>> resolve_target_text(std::string text) {
    if (has_control_byte(text))
        co_return Error(ErrorKind::InvalidInput, "invalid socket address");
    if (auto numeric = parse_socket_address(text))
        co_return std::vector<Endpoint>{*numeric};
    // Splits at the last colon: "host:21116" has it at index 4, giving the host "host" and the
    // port text "21116".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        co_return Error(ErrorKind::InvalidInput, "invalid socket address");
    const std::optional<uint16_t> port =
        parse_port_number(std::string_view(text).substr(colon + 1));
    if (!port)
        co_return Error(ErrorKind::InvalidInput, "invalid port value");
    co_return co_await resolve_async(text.substr(0, colon), *port);
}

awaitable<Result<FramedTcpStream>> connect_framed_tcp(ConnectTarget target,
                                                      std::optional<Endpoint> local,
                                                      uint64_t milliseconds) {
    std::vector<Endpoint> addresses;
    std::string target_text;
    if (auto* endpoint = std::get_if<Endpoint>(&target)) {
        addresses.push_back(*endpoint);
        target_text = endpoint_text(*endpoint);
    } else {
        target_text = std::get<std::string>(target);
        auto resolved = co_await resolve_target_text(target_text);
        if (!resolved.ok())
            co_return std::move(resolved).error();
        addresses = std::move(resolved).value();
    }
    const auto executor = co_await asio::this_coro::executor;
    for (const Endpoint& address : addresses) {
        Endpoint bind_address =
            local ? *local
                  : Endpoint(address.address().is_v6() ? asio::ip::address(asio::ip::address_v6())
                                                       : asio::ip::address(asio::ip::address_v4()),
                             0);
        auto socket = new_socket(executor, bind_address);
        if (!socket.ok())
            continue;
        auto connected =
            co_await connect_socket(*socket, address, io::deadline_after(milliseconds));
        if (!connected.ok())
            continue;
        const int one = 1;
        (void)::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        boost::system::error_code ec;
        const Endpoint local_address = socket->local_endpoint(ec);
        if (ec)
            co_return io::error_from(ec);
        co_return FramedTcpStream(std::make_unique<TcpByteStream>(std::move(socket).value()),
                                  local_address);
    }
    co_return Error(ErrorKind::Other, fmt::format("Failed to connect to {}", target_text));
}

}  // namespace qel_common::tcp
