#pragma once
// The SOCKS5 client (RFC 1928, with the user name and password authentication of RFC 1929): the
// bytes it sends, the readers of what the proxy answers, and the negotiation over a stream.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <variant>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/proxy/proxy_url.h"
#include "qel_common/src/result.h"
#include "qel_common/src/tcp/byte_stream.h"

namespace qel_common::proxy {

// The method offer: no authentication only, or no authentication and user name/password.
Bytes socks5_greeting(bool with_password);
// The method the proxy chose from a two-byte answer.
Result<uint8_t> socks5_method_reply(ByteView reply, bool with_password);
// The user name and password request; each must be 1 to 255 bytes.
Result<Bytes> socks5_password_request(const ProxyAuth& auth);
Result<void> socks5_password_reply(ByteView reply);
// CONNECT to the target: an IP address, or a name for the proxy to resolve.
Bytes socks5_connect_request(const TargetAddress& target);

// The proxy's reply to CONNECT, read as its bytes arrive: how many bytes the whole reply has once
// its first five are known, or the address the proxy bound.
struct Socks5ReplyNeed {
    size_t total;  // bytes the reply has (or at least has) so far as known
};
struct Socks5Bound {
    size_t length;  // bytes of the reply
    TargetAddress bound;
};
std::variant<Socks5ReplyNeed, Socks5Bound, Error> parse_socks5_reply(ByteView bytes);

// The whole negotiation; the stream is then the tunnel to the target.
boost::asio::awaitable<Result<void>> socks5_connect(tcp::ByteStream& stream,
                                                    const TargetAddress& target,
                                                    const std::optional<ProxyAuth>& auth,
                                                    io::Deadline deadline);

}  // namespace qel_common::proxy
