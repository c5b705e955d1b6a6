#include "testsupport/peers/network_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace korvel::testing {

namespace fs = std::filesystem;

namespace {

void openssl(const fs::path& folder, std::vector<std::string> args) {
    // After this insert args[0] is the program path and args[1] the openssl subcommand, so a
    // failure reads for example "openssl failed: req".
    args.insert(args.begin(), "/usr/bin/openssl");
    // The log is opened for appending, so the output of successive openssl runs gathers in one
    // file.
    if (run_program(args, folder / "openssl.log") != 0)
        throw std::runtime_error("openssl failed: " + args[1]);
}

void write_file(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on file before a
    // program started next reads it.
    std::ofstream(path) << text;
}

// A leaf signed by the CA with the extensions given (none for a common name only).
void signed_leaf(const fs::path& folder, const std::string& name, const std::string& extensions,
                 const fs::path& ca_cert, const fs::path& ca_key) {
    // The name is the stem of all files made here: "leaf" gives leaf.key, leaf.csr, leaf.ext and
    // leaf.pem. The TestCertificates constructor builds its paths from the same names.
    const fs::path key = folder / (name + ".key");
    const fs::path csr = folder / (name + ".csr");
    // -nodes leaves the key unencrypted, so a server can load it without asking for a passphrase.
    // The common name is localhost for all leaves; what tells them apart is the extensions.
    openssl(folder, {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                     "-subj", "/CN=localhost"});
    std::vector<std::string> args = {"x509",
                                     "-req",
                                     "-in",
                                     csr,
                                     "-CA",
                                     ca_cert,
                                     "-CAkey",
                                     ca_key,
                                     "-CAcreateserial",
                                     "-days",
                                     "2",
                                     "-out",
                                     folder / (name + ".pem")};
    // The names go in through a file of extensions given at signing. With an empty text the option
    // is left out and the certificate has no subjectAltName, which the common-name-only leaf
    // relies on.
    if (!extensions.empty()) {
        write_file(folder / (name + ".ext"), extensions);
        args.push_back("-extfile");
        args.push_back(folder / (name + ".ext"));
    }
    openssl(folder, args);
}

// Starts a peer on a free port, trying another port when the first was taken in between.
RunningPeer start_on_free_port(const fs::path& folder, const std::string& name,
                               const std::function<std::vector<std::string>(uint16_t)>& argv,
                               const std::string& address = "127.0.0.1") {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = free_loopback_port();
        PeerProcess process(argv(port), folder / (name + ".log"));
        if (process.wait_accepting(port, std::chrono::seconds(10), address))
            return RunningPeer{std::move(process), port};
    }
    throw std::runtime_error("cannot start " + name);
}

// Peers that report the port they bound on their first line of output.
RunningPeer start_reporting_port(const fs::path& folder, const std::string& name,
                                 std::vector<std::string> argv, const std::string& prefix) {
    PeerProcess process(std::move(argv), folder / (name + ".log"));
    // Lines without the prefix are skipped. The ten seconds count for each line anew, not for the
    // whole search.
    for (;;) {
        auto line = process.read_line(std::chrono::seconds(10));
        if (!line)
            throw std::runtime_error("no port from " + name + ": " + process.log());
        if (!line->starts_with(prefix))
            continue;
        // The port is what follows the last colon: "PORT:4242" gives 4242. The line needs a colon,
        // because without one the whole line with its prefix would go to stoi, which throws.
        const uint16_t port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
        if (!process.wait_accepting(port))
            throw std::runtime_error(name + " does not accept: " + process.log());
        return RunningPeer{std::move(process), port};
    }
}

int listen_loopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which makes the kernel choose a free one at bind; getsockname then tells
    // which. The caller owns the returned descriptor.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

TestCertificates::TestCertificates(const fs::path& folder) {
    ca_cert = folder / "ca.pem";
    const fs::path ca_key = folder / "ca.key";
    openssl(folder, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
                     ca_cert, "-days", "2", "-subj", "/CN=Korvel Test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
    signed_leaf(folder, "leaf", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n", ca_cert,
                ca_key);
    signed_leaf(folder, "cn_only", "", ca_cert, ca_key);
    signed_leaf(folder, "wrong_name", "subjectAltName=DNS:other.example\n", ca_cert, ca_key);
    leaf_cert = folder / "leaf.pem";
    leaf_key = folder / "leaf.key";
    cn_only_cert = folder / "cn_only.pem";
    cn_only_key = folder / "cn_only.key";
    wrong_name_cert = folder / "wrong_name.pem";
    wrong_name_key = folder / "wrong_name.key";
    self_signed_cert = folder / "self.pem";
    self_signed_key = folder / "self.key";
    openssl(folder, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self_signed_key,
                     "-out", self_signed_cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                     "subjectAltName=DNS:localhost,IP:127.0.0.1"});
}

RunningPeer start_microsocks(const fs::path& folder, const std::string& user,
                             const std::string& password) {
    // Capturing by reference is fine, since start_on_free_port calls the function only before it
    // returns.
    return start_on_free_port(folder, "microsocks", [&](uint16_t port) {
        std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                         std::to_string(port)};
        // An empty user means no authentication, and the password is then ignored.
        if (!user.empty()) {
            argv.insert(argv.end(), {"-u", user, "-P", password});
        }
        return argv;
    });
}

RunningPeer start_tinyproxy(const fs::path& folder, const std::string& user,
                            const std::string& password, const std::string& address) {
    return start_on_free_port(
        folder, "tinyproxy",
        [&](uint16_t port) {
            const fs::path config = folder / fmt::format("tinyproxy-{}.conf", port);
            std::string text = fmt::format(
                "Port {}\nListen {}\nTimeout 60\nMaxClients 64\nAllow {}\nLogLevel Error\n", port,
                address, address);
            if (!user.empty())
                text += fmt::format("BasicAuth {} {}\n", user, password);
            write_file(config, text);
            return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config};
        },
        address);
}

RunningPeer start_tls_front(const fs::path& folder, uint16_t backend_port, const fs::path& cert,
                            const fs::path& key, const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    return start_on_free_port(
        folder, "socat",
        [&](uint16_t port) {
            return std::vector<std::string>{
                "/usr/bin/socat",
                fmt::format(
                    "OPENSSL-LISTEN:{},pf={},bind={},reuseaddr,fork,cert={},key={},verify=0", port,
                    v6 ? "ip6" : "ip4", v6 ? "[" + address + "]" : address, cert.string(),
                    key.string()),
                fmt::format("TCP:127.0.0.1:{}", backend_port)};
        },
        address);
}

RunningPeer start_s_server(const fs::path& folder, const fs::path& cert, const fs::path& key) {
    // Its output is buffered when it is no terminal, so it is given a port instead of asked.
    return start_on_free_port(folder, "s_server", [&](uint16_t port) {
        // -rev sends each line back reversed, so "abc" returns as "cba", and a test can tell an
        // answer from its own bytes.
        return std::vector<std::string>{"/usr/bin/openssl",
                                        "s_server",
                                        "-accept",
                                        fmt::format("127.0.0.1:{}", port),
                                        "-cert",
                                        cert,
                                        "-key",
                                        key,
                                        "-quiet",
                                        "-rev"};
    });
}

RunningPeer start_websocket_server(const fs::path& folder, const std::string& mode,
                                   const fs::path& cert, const fs::path& key) {
    const fs::path script = fs::path(KORVEL_SOURCE_DIR) / "testsupport/peers/websocket_server.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, mode};
    // The key is passed only together with a certificate; a key alone has no effect.
    if (!cert.empty()) {
        argv.push_back(cert);
        argv.push_back(key);
    }
    return start_reporting_port(folder, "websocket", argv, "PORT");
}

// The flag is set before the shutdown so that the woken accept loop sees it. The descriptor is
// closed only after the join, because the thread uses it until then and its number could otherwise
// be reused. The accept thread joins the connection threads in turn, so this waits until each
// serve function has returned.
LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    if (listen_fd_ >= 0)
        ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

void LoopbackServer::start(std::function<void(int)> serve) {
    // Listening starts before the thread does, so the port is known and clients can connect as
    // soon as the factory returns.
    listen_fd_ = listen_loopback(port_);
    thread_ = std::thread([this, serve = std::move(serve)] {
        std::vector<std::thread> connections;
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The wait is cut into 50 ms steps so that stopping_ is looked at even when no client
            // comes.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++accepted_;
            // Each thread gets its own copy of serve. Finished threads stay in the list and are
            // joined only when the server stops.
            connections.emplace_back([fd, serve, this] {
                serve(fd);
                ::close(fd);
            });
        }
        for (auto& c : connections)
            c.join();
    });
}

std::unique_ptr<LoopbackServer> LoopbackServer::echo() {
    std::unique_ptr<LoopbackServer> server(new LoopbackServer);
    // The plain pointer stays valid when the unique_ptr is handed to the caller, because the
    // object itself does not move, and its destructor joins the threads that use it.
    auto* self = server.get();
    server->start([self](int fd) {
        char buffer[65536];
        while (!self->stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            ssize_t sent = 0;
            // send may take only part of the data: of 1000 bytes with 600 sent, the next call
            // starts at byte 600 with 400 left. MSG_NOSIGNAL turns a closed connection into an
            // error instead of a SIGPIPE that would end the test process.
            while (sent < n) {
                const ssize_t m = ::send(fd, buffer + sent, n - sent, MSG_NOSIGNAL);
                if (m <= 0)
                    return;
                sent += m;
            }
        }
    });
    return server;
}

std::unique_ptr<LoopbackServer> LoopbackServer::silent() {
    std::unique_ptr<LoopbackServer> server(new LoopbackServer);
    // No thread is started, so the destructor has nothing to join and only shuts down and closes
    // the listener.
    server->listen_fd_ = listen_loopback(server->port_);
    return server;
}

std::unique_ptr<LoopbackServer> LoopbackServer::scripted(std::string reply, bool close_after) {
    std::unique_ptr<LoopbackServer> server(new LoopbackServer);
    auto* self = server.get();
    server->start([self, reply, close_after](int fd) {
        std::string request;
        char buffer[4096];
        // The search runs over all the text received so far, since the empty line may be split
        // between two reads. A client that closes before it gets no reply.
        while (request.find("\r\n\r\n") == std::string::npos && !self->stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
        }
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (close_after)
            return;
        // Further input is read and dropped to keep the connection open until the client closes it
        // or the server stops.
        while (!self->stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
                return;
        }
    });
    return server;
}

std::unique_ptr<LoopbackServer> LoopbackServer::one_shot(std::string bytes) {
    return serving([bytes = std::move(bytes)](int fd) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Reading to the end matters: closing a socket with unread input can reset the connection,
        // and the client could lose bytes still on their way. The loop does not look at stopping_,
        // so the client has to close before the server is destroyed.
        char buffer[256];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
}

std::unique_ptr<LoopbackServer> LoopbackServer::serving(std::function<void(int)> serve) {
    std::unique_ptr<LoopbackServer> server(new LoopbackServer);
    server->start(std::move(serve));
    return server;
}

std::string loopback_target(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace korvel::testing
