#pragma once
// The connection the network probes hold to a rendezvous server: one framed stream that sends a
// frame, hands out received frames and knows its local address. `connect_rendezvous` opens it
// through the transport (directly or through the configured proxy) from a socket with address and
// port reuse, bound to a given local address when one is given, so that a second connection can
// leave from the first one's port.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/result.h"

namespace libkorvel::common {

class RendezvousStream {
  public:
    virtual ~RendezvousStream() = default;
    // Sends the payload as one frame.
    virtual boost::asio::awaitable<qel_common::Result<void>> send_frame(
        qel_common::ByteView payload) = 0;
    // The next whole frame; none at the end of the stream; an error on a read failure or a
    // malformed frame. No time limit of its own.
    virtual boost::asio::awaitable<std::optional<qel_common::Result<qel_common::Bytes>>>
    next_frame() = 0;
    virtual boost::asio::ip::tcp::endpoint local_address() const = 0;
};

using RendezvousStreamResult = qel_common::Result<std::unique_ptr<RendezvousStream>>;

// Opens a framed connection to `target` (host and port joined by ":", an IPv6 address in
// brackets) within the time limit, from `local` when given.
using RendezvousConnector = std::function<boost::asio::awaitable<RendezvousStreamResult>(
    std::optional<boost::asio::ip::tcp::endpoint> local, std::string target, uint64_t limit_ms)>;

// The framed TCP connection, directly or through the configured proxy, within the limit of each
// step ("deadline has elapsed").
boost::asio::awaitable<RendezvousStreamResult> connect_rendezvous(
    std::optional<boost::asio::ip::tcp::endpoint> local, std::string target, uint64_t limit_ms);

}  // namespace libkorvel::common
