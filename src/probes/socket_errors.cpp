#include "src/probes/socket_errors.h"

#include <sys/socket.h>
#include <unistd.h>

namespace libkorvel::common {

using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Result;

Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return Error::from_errno(ec.value());
    return Error(ErrorKind::Other, ec.message());
}

namespace {

template <typename Socket, typename Protocol>
Result<Socket> open_socket(const boost::asio::any_io_executor& executor, Protocol protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Error::last_os_error();
    Socket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return error_from(ec);
    }
    socket.non_blocking(true, ec);
    if (ec)
        return error_from(ec);
    return Result<Socket>(std::move(socket));
}

}  // namespace

Result<boost::asio::ip::udp::socket> open_udp_socket(const boost::asio::any_io_executor& executor,
                                                     boost::asio::ip::udp protocol) {
    return open_socket<boost::asio::ip::udp::socket>(executor, protocol);
}

}  // namespace libkorvel::common
