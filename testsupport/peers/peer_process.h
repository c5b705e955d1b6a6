#pragma once
// Real network peers for the transport tests: child processes (proxies, TLS and websocket servers)
// listening on free loopback ports, started by a test and stopped by their pid when it ends. A
// peer that cannot be started fails the test; the setup script installs every one of them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// A loopback port that was free a moment ago. Peers that cannot report their own port are started
// on it and restarted on another when the port was taken in between.
uint16_t free_loopback_port();

// Whether a TCP connection to port on the loopback address (127.0.0.1 or ::1) succeeds.
bool loopback_accepts(uint16_t port, const std::string& address = "127.0.0.1");

class PeerProcess {
  public:
    PeerProcess() = default;
    // Starts argv[0] (an absolute path) with the arguments; its standard output is readable by
    // read_line, its standard error goes to the log file.
    PeerProcess(std::vector<std::string> argv, std::filesystem::path log_file);
    ~PeerProcess();
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;

    pid_t pid() const { return pid_; }
    bool running();
    // The next line of standard output, none when the wait ends first or the output closes.
    std::optional<std::string> read_line(std::chrono::milliseconds wait);
    // Waits until port on the loopback address accepts, false when the process ends or the wait
    // passes first.
    bool wait_accepting(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(10),
                        const std::string& address = "127.0.0.1");
    // SIGTERM, then SIGKILL when it has not ended within a second; waits for it.
    void stop();
    std::string log() const;

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
    std::filesystem::path log_file_;
};

// A temporary folder removed with the object.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs a program to its end; its exit status (-1 when it could not run).
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log_file);

}  // namespace korvel::testing
