#include "src/ipc/wire/unix_address.h"

#include <cstddef>
#include <cstring>

namespace libkorvel::ipc {

using qel_common::ErrorKind;

qel_common::Result<UnixAddress> unix_address(std::string_view path, std::string_view nul_error) {
    if (path.find('\0') != std::string_view::npos) {
        return qel_common::io_error_with_message(ErrorKind::InvalidInput, std::string(nul_error));
    }
    if (path.size() >= kSunPathSize) {
        return qel_common::io_error_with_message(ErrorKind::InvalidInput,
                                                 "path must be shorter than SUN_LEN");
    }
    UnixAddress out;
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path, path.data(), path.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return out;
}

qel_common::Result<int> unix_stream_socket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return qel_common::Error::last_os_error();
    return fd;
}

}  // namespace libkorvel::ipc
