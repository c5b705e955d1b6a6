#include "testsupport/full_backlog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel::testing {

FullBacklog::FullBacklog(const std::string& socket_path) {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    rlimit raised = original_;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            full_ = errno == EAGAIN;
            ::close(fd);
            return;
        }
        queued_.push_back(fd);
    }
}

FullBacklog::~FullBacklog() {
    for (const int fd : queued_)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original_);
}

}  // namespace korvel::testing
