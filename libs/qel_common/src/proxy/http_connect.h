#pragma once
// The HTTP CONNECT exchange that opens a tunnel through an HTTP or HTTPS proxy: the request, the
// reader of the proxy's reply header, and the exchange over any byte stream.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/proxy/proxy_error.h"
#include "qel_common/src/proxy/proxy_url.h"
#include "qel_common/src/tcp/byte_stream.h"

namespace qel_common::proxy {

inline constexpr size_t kMaxReplyHeaderLength = 4096;
inline constexpr size_t kMaxReplyHeaders = 16;

// "CONNECT host:port HTTP/1.1", the Host line, Proxy-Authorization when the scheme has
// credentials, and the empty line.
std::string http_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port);

// Status code of an HTTP response header with room for 16 fields: no value when the text holds
// no status line, the parser's error text when it is malformed.
std::variant<std::optional<uint16_t>, std::string> parse_http_response_status(
    std::string_view text);

// Reads the reply header line by line as the bytes arrive, never keeping more than the 4096
// bytes a header may have: a longer reply fails at once instead of waiting for its line to end.
class ConnectReplyReader {
  public:
    struct NeedMore {};
    struct Accepted {};
    using Step = std::variant<NeedMore, Accepted, ProxyError>;

    // Takes whole lines from the front of the input; at_end says that the stream has ended and
    // no more bytes follow. Bytes behind the reply header stay in the input.
    Step feed(ByteBuffer& input, bool at_end);

  private:
    std::string reply_;
    size_t line_start_ = 0;
};

// Writes the CONNECT request, reads the reply and returns the stream with the bytes that came
// behind the reply in front, so they stay readable.
boost::asio::awaitable<ProxyResult<std::unique_ptr<tcp::ByteStream>>> http_connect_handshake(
    std::unique_ptr<tcp::ByteStream> stream, const ProxyScheme& scheme, const TargetAddress& target,
    io::Deadline deadline);

}  // namespace qel_common::proxy
