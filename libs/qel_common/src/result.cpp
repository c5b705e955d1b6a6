#include "qel_common/src/result.h"

#include <fmt/format.h>

#include <cstring>

namespace qel_common {

ErrorKind error_kind_from_errno(int code) {
    switch (code) {
        case ENOENT:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return ErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return ErrorKind::ConnectionRefused;
        case ECONNRESET:
            return ErrorKind::ConnectionReset;
        case ECONNABORTED:
            return ErrorKind::ConnectionAborted;
        case ENOTCONN:
            return ErrorKind::NotConnected;
        case EADDRINUSE:
            return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return ErrorKind::AddrNotAvailable;
        case EPIPE:
            return ErrorKind::BrokenPipe;
        case EEXIST:
            return ErrorKind::AlreadyExists;
        case EAGAIN:
            return ErrorKind::WouldBlock;
        case EINVAL:
            return ErrorKind::InvalidInput;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        case EINTR:
            return ErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP:
            return ErrorKind::Unsupported;
        case ENOMEM:
            return ErrorKind::OutOfMemory;
        default:
            return ErrorKind::Other;
    }
}

Error Error::from_errno(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error(error_kind_from_errno(code), fmt::format("{} (os error {})", text, code), code);
}

Error Error::context(std::string_view what) const {
    return Error(kind_, fmt::format("{}: {}", what, message_), os_code_);
}

}  // namespace qel_common
