// The GUI as the tests need it: a program of the test bundle, installed there set-group-ID to
// the application's group (owner root, mode 2755) as the GUI programs of an installed bundle
// are. It sends only requests of its own and answers with a reply of its own: a program of the
// bundle that passed on what its invoker hands it would lend the group to whoever runs it.
//
//   gui ask <application name> [--stay]
//       Asks the service's socket for the options and writes the reply's text and a line end to
//       its output, or "no reply" when none comes. With --stay it then keeps the connection
//       until it is killed. Status 0 with a reply, 1 without.
//   gui serve <application name>
//       Listens at the GUI's own socket and answers every request for the proxy settings with
//       its own; writes "asked" for each. Runs until it is killed.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "testsupport/frame_client.h"

namespace {

using korvel::testing::FrameClient;

constexpr std::string_view kAnswer =
    R"({"t":"SocksWs","c":[{"proxy":"http://192.0.2.9:3128","username":"","password":""},"N"]})";

int ask(const std::string& app, bool stay) {
    FrameClient client("/tmp/" + app + "/ipc_service");
    const auto reply = client.connected() && client.send_frame(R"({"t":"Options"})")
                           ? client.read_frame()
                           : std::nullopt;
    std::printf("%s\n", reply ? reply->c_str() : "no reply");
    std::fflush(stdout);
    while (stay)
        ::pause();
    return reply ? 0 : 1;
}

int serve(const std::string& app) {
    const std::string path = "/tmp/" + app + "/ipc";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listener, 16) != 0) {
        std::perror("gui: listen");
        return 1;
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::printf("asked\n");
        std::fflush(stdout);
        FrameClient connection(fd);
        while (const auto request = connection.read_frame()) {
            if (request->find("\"SocksWs\"") != std::string::npos &&
                !connection.send_frame(kAnswer))
                break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string_view mode = argc >= 3 ? argv[1] : "";
    if (mode == "ask" && (argc == 3 || (argc == 4 && std::string_view(argv[3]) == "--stay")))
        return ask(argv[2], argc == 4);
    if (mode == "serve" && argc == 3)
        return serve(argv[2]);
    std::fprintf(stderr,
                 "usage: gui ask <application name> [--stay] | gui serve <application name>\n");
    return 2;
}
