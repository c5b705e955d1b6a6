#include "testsupport/refused_flood.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "testsupport/frame_client.h"

namespace korvel::testing {

RefusedFlood::RefusedFlood(const ThrowawayUser& user, const std::string& socket_path,
                           int processes) {
    void* memory =
        ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    counts_ = new (memory) Counts;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const std::string request = frame_bytes(R"({"t":"Options"})");
    Counts* counts = counts_;
    // Plain system calls only in the processes: they are forks of a process with threads.
    const auto flood = [counts, address, &request] {
        const timeval limit{5, 0};
        while (!counts->stop.load()) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return 1;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                char byte = 0;
                const ssize_t n = ::recv(fd, &byte, 1, 0);
                if (n > 0)
                    ++counts->answered;
                else if (n == 0 || errno == ECONNRESET)
                    ++counts->refused;
                else
                    ++counts->stalled;
            }
            ::close(fd);
        }
        return 0;
    };
    for (int i = 0; i < processes; ++i) {
        const pid_t child = user.start_as(flood);
        if (child < 0)
            return;
        processes_.push_back(child);
    }
    started_ = true;
}

RefusedFlood::~RefusedFlood() {
    stop();
    if (counts_ != nullptr) {
        counts_->~Counts();
        ::munmap(counts_, sizeof(Counts));
    }
}

void RefusedFlood::stop() {
    if (counts_ != nullptr)
        counts_->stop = true;
    for (const pid_t child : processes_)
        ThrowawayUser::wait_for(child);
    processes_.clear();
}

}  // namespace korvel::testing
