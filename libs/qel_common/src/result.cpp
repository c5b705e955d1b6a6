/*
 * Turns errno values into the shared Error type and gives errors their text. One classification,
 * error_kind_from_errno, feeds both from_errno, which stores the kind beside a short message and
 * the number, and detailed_os_error, which prints the kind by name. Callers can therefore test the
 * kind without parsing text, and context adds words in front without disturbing it.
 */
#include "qel_common/src/result.h"

#include <fmt/format.h>

#include <cstring>

namespace qel_common {

// Several kinds, such as InvalidData, WriteZero and UnexpectedEof, have no errno here, so they
// come only from code that names them itself. On Linux EWOULDBLOCK has the same value as EAGAIN,
// and a separate case for it would not compile.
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
        // Zero and unlisted codes land here; from_errno still keeps the number, so they stay
        // distinguishable by os_code().
        default:
            return ErrorKind::Other;
    }
}

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::PermissionDenied:
            return "PermissionDenied";
        case ErrorKind::ConnectionRefused:
            return "ConnectionRefused";
        case ErrorKind::ConnectionReset:
            return "ConnectionReset";
        case ErrorKind::ConnectionAborted:
            return "ConnectionAborted";
        case ErrorKind::NotConnected:
            return "NotConnected";
        case ErrorKind::AddrInUse:
            return "AddrInUse";
        case ErrorKind::AddrNotAvailable:
            return "AddrNotAvailable";
        case ErrorKind::BrokenPipe:
            return "BrokenPipe";
        case ErrorKind::AlreadyExists:
            return "AlreadyExists";
        case ErrorKind::WouldBlock:
            return "WouldBlock";
        case ErrorKind::InvalidInput:
            return "InvalidInput";
        case ErrorKind::InvalidData:
            return "InvalidData";
        case ErrorKind::TimedOut:
            return "TimedOut";
        case ErrorKind::WriteZero:
            return "WriteZero";
        case ErrorKind::Interrupted:
            return "Interrupted";
        case ErrorKind::Unsupported:
            return "Unsupported";
        case ErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case ErrorKind::OutOfMemory:
            return "OutOfMemory";
        // Leaving by break instead of a default label lets compiler switch warnings point out a
        // kind added to the enum but not named here.
        case ErrorKind::Other:
            break;
    }
    return "Uncategorized";
}

// The detailed form of a system error: kind, code and the system's message.
std::string detailed_os_error(int code) {
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // Doubled braces print as single ones: on Linux, code 2 gives Os { code: 2, kind: NotFound,
    // message: "No such file or directory" }.
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code,
                       error_kind_name(error_kind_from_errno(code)), text);
}

Error Error::from_errno(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // The text is copied into the message here, before the local buffer goes away.
    return Error(error_kind_from_errno(code), fmt::format("{} (os error {})", text, code), code);
}

// Each wrap goes in front, so the outermost context reads first: "a: b: cause".
Error Error::context(std::string_view what) const {
    return Error(kind_, fmt::format("{}: {}", what, message_), os_code_);
}

}  // namespace qel_common
