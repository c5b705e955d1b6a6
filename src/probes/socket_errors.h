#pragma once
// The network probes' sockets: opened close-on-exec (Asio does not) and their errors turned into
// the code base's error type.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "qel_common/src/result.h"

namespace libkorvel::common {

qel_common::Error error_from(const boost::system::error_code& ec);

// A non-blocking, close-on-exec UDP socket of the family, not yet bound.
qel_common::Result<boost::asio::ip::udp::socket> open_udp_socket(
    const boost::asio::any_io_executor& executor, boost::asio::ip::udp protocol);

}  // namespace libkorvel::common
