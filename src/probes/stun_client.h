#pragma once
// A STUN binding client (RFC 5389): one binding request from a UDP socket, repeated until an
// answer comes or the time runs out, and the reader of the answer's mapped address. Written here
// because Debian has no maintained C++ STUN client; a binding request is small.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel_common/src/framing/byte_buffer.h"
#include "qel_common/src/result.h"

namespace libkorvel::common {

using StunTransactionId = std::array<uint8_t, 12>;

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;

struct StunQuerySettings {
    std::chrono::milliseconds time_limit{10000};
    std::chrono::milliseconds repeat_interval{1000};
    std::string software;
};

// A binding request with the SOFTWARE attribute.
qel_common::Bytes stun_binding_request(const StunTransactionId& id, std::string_view software);

// One datagram read as the answer to the request of `id`. None when it is not that answer (not a
// binding success, another magic cookie or transaction, a length that disagrees with the
// datagram): such a datagram is ignored and the query goes on. The address that the server
// reports (XOR-MAPPED-ADDRESS before MAPPED-ADDRESS), or an error when the answer is ours but
// its address cannot be read.
std::optional<qel_common::Result<boost::asio::ip::udp::endpoint>> read_stun_binding_answer(
    qel_common::ByteView datagram, const StunTransactionId& id);

// Asks the server for the reflexive address of the socket, which this connects to the server:
// the request goes out at once and again every repeat interval, until an answer is read or the
// time limit passes ("STUN request timed out"). A socket error ends the query with it.
boost::asio::awaitable<qel_common::Result<boost::asio::ip::udp::endpoint>> stun_binding_query(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint server,
    StunQuerySettings settings);

}  // namespace libkorvel::common
