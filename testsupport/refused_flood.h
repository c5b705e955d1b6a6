#pragma once
// A flood of connections from another user: processes of a throwaway user that connect to a
// socket one connection after another, as fast as the server ends them, each asking for the
// options, and count how each connection ended: closed unanswered (refused), answered, or with
// no end within 5 seconds (stalled).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/throwaway_user.h"

namespace korvel::testing {

class RefusedFlood {
  public:
    RefusedFlood(const ThrowawayUser& user, const std::string& socket_path, int processes);
    // Stops the processes.
    ~RefusedFlood();
    RefusedFlood(const RefusedFlood&) = delete;
    RefusedFlood& operator=(const RefusedFlood&) = delete;

    // False when the shared counters or a process could not be made.
    bool started() const { return started_; }
    uint64_t refused() const { return counts_ ? counts_->refused.load() : 0; }
    uint64_t answered() const { return counts_ ? counts_->answered.load() : 0; }
    uint64_t stalled() const { return counts_ ? counts_->stalled.load() : 0; }
    // Ends the flood once each process's connection under way has ended, and waits for them.
    void stop();

  private:
    // In memory shared with the processes.
    struct Counts {
        std::atomic<uint64_t> refused{0};
        std::atomic<uint64_t> answered{0};
        std::atomic<uint64_t> stalled{0};
        std::atomic<bool> stop{false};
    };
    Counts* counts_ = nullptr;
    std::vector<pid_t> processes_;
    bool started_ = false;
};

}  // namespace korvel::testing
