#pragma once
// Unix-domain socket addresses for the IPC socket paths, with the checks the platform's address
// field imposes: no NUL byte, and room for the path with its terminating NUL in 104 bytes (the
// size of the field on macOS, kept here so that a path that works on one works on the other).

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "qel_common/src/result.h"

namespace libkorvel::ipc {

inline constexpr size_t kSunPathSize = 104;

struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The NUL-byte error text differs between the listening and the connecting end; both are the
// system's own.
qel_common::Result<UnixAddress> unix_address(std::string_view path, std::string_view nul_error);

// A close-on-exec, non-blocking unix-domain stream socket.
qel_common::Result<int> unix_stream_socket();

}  // namespace libkorvel::ipc
