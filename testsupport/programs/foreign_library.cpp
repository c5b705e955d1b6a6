// A library of another user's, which tests preload (LD_PRELOAD, or LD_AUDIT: it is an audit
// module as well) into programs of the test bundle. Whenever it runs it appends "ran" to the file
// that KORVEL_FOREIGN_MARK names. With KORVEL_FOREIGN_CONNECT naming a socket it then asks that
// socket for the options from inside the program, appends "served" or "refused", and ends the
// process before the program's own code runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "testsupport/frame_client.h"

namespace {

void mark(std::string_view text) {
    const char* file = std::getenv("KORVEL_FOREIGN_MARK");
    if (file == nullptr)
        return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    (void)!::write(fd, text.data(), text.size());
    (void)!::write(fd, "\n", 1);
    ::close(fd);
}

__attribute__((constructor)) void run() {
    mark("ran");
    const char* socket = std::getenv("KORVEL_FOREIGN_CONNECT");
    if (socket == nullptr)
        return;
    korvel::testing::FrameClient client(socket);
    const bool served =
        client.connected() && client.send_frame(R"({"t":"Options"})") && client.read_frame();
    mark(served ? "served" : "refused");
    ::_exit(0);
}

}  // namespace

// What the loader asks of an audit module before it uses it.
extern "C" unsigned la_version(unsigned version) {
    return version;
}
