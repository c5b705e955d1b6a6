#include "qel_common/src/tcp/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace qel_common::tcp {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<Result<size_t>> BufferedByteStream::read_some(std::span<uint8_t> into,
                                                        io::Deadline deadline) {
    if (pending_.empty())
        co_return co_await inner_->read_some(into, deadline);
    const size_t n = std::min(into.size(), pending_.size());
    std::memcpy(into.data(), pending_.data(), n);
    pending_.consume(n);
    co_return n;
}

awaitable<Result<void>> write_all(ByteStream& stream, ByteView bytes, io::Deadline deadline) {
    while (!bytes.empty()) {
        auto n = co_await stream.write_some(bytes, deadline);
        if (!n.ok())
            co_return std::move(n).error();
        if (*n == 0)
            co_return io::write_zero();
        bytes = bytes.subspan(*n);
    }
    co_return ok_result();
}

awaitable<Result<void>> read_exact(ByteStream& stream, std::span<uint8_t> into,
                                   io::Deadline deadline) {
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
