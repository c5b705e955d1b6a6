/*
 * Sorts socket call outcomes into errors to report and mere unreadiness to wait out.
 */
#include "qel_common/src/io/socket_io.h"

namespace qel_common::io {

Error error_from(const boost::system::error_code& ec) {
    // Only this category holds errno numbers; asio's own end of stream, value 2, would read as
    // ENOENT.
    if (ec.category() == boost::system::system_category())
        return Error::from_errno(ec.value());
    return Error(ErrorKind::Other, ec.message());
}

bool would_block(const boost::system::error_code& ec) {
    // An interrupted call counts too, so callers wait and retry instead of failing.
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
           ec == boost::asio::error::interrupted;
}

Error write_zero() {
    return Error(ErrorKind::WriteZero, "failed to write frame to transport");
}

}  // namespace qel_common::io
