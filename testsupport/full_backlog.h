#pragma once
// Connections queued at a listening unix socket until its backlog is full, as a listener that
// does not keep up with a flood of connections has it: a further non-blocking connect fails with
// EAGAIN. The listener takes none of them unless the test makes it. This process's soft
// descriptor limit is raised to its hard one while they are open (a service's backlog holds over
// a thousand), and the connections are closed and the limit restored when the object goes.

#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <vector>

namespace korvel::testing {

class FullBacklog {
  public:
    explicit FullBacklog(const std::string& socket_path);
    ~FullBacklog();
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    // How many connections are queued; the last connect tried failed with EAGAIN when full().
    size_t size() const { return queued_.size(); }
    bool full() const { return full_; }

  private:
    rlimit original_{};
    std::vector<int> queued_;
    bool full_ = false;
};

}  // namespace korvel::testing
