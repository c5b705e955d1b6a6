#pragma once
// A local user account made for one test and removed after it, so that a test can act as a
// user who is neither root nor the service's own, and a system group made the same way. Only
// root can make them: without it, or without useradd and groupadd, `available()` is false and
// the test skips.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

class ThrowawayUser {
  public:
    ThrowawayUser();
    // Removes the account (userdel), also when the test failed.
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool available() const { return created_; }
    // Why the account could not be made.
    const std::string& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // The groups of a child that has become this user: by default the user's own group alone.
    // `effective` is the effective group that a set-group-ID program gives it (the real group
    // stays the user's); `supplementary`, the groups it is a member of.
    struct Groups {
        std::optional<gid_t> effective;
        std::vector<gid_t> supplementary;
    };

    // Runs `body` in a child process that has become this user and returns its result, or -1
    // when the child could not become the user or did not end within 20 seconds. The body should
    // make plain system calls only: it runs in a fork.
    int run_as(const std::function<int()>& body, const Groups& groups = {}) const;
    // Runs a shell command as this user; its exit status as run_as gives it. Unlike a fork of
    // the test binary, the program it starts lies outside the test binary's folder.
    int run_command_as(const std::string& command) const;
    pid_t start_command_as(const std::string& command) const;
    // The same, without waiting: the child's pid, or -1. `wait_for` collects its result.
    pid_t start_as(const std::function<int()>& body, const Groups& groups = {}) const;
    static int wait_for(pid_t child);

  private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool created_ = false;
    std::string why_not_;
};

// A system group (groupadd --system) of the given name, removed (groupdel) when the object goes,
// also when the test failed. The application's group is named after the application, so each
// service of a test has its own.
class ThrowawayGroup {
  public:
    explicit ThrowawayGroup(std::string name);
    ~ThrowawayGroup();
    ThrowawayGroup(const ThrowawayGroup&) = delete;
    ThrowawayGroup& operator=(const ThrowawayGroup&) = delete;

    bool available() const { return created_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }
    gid_t gid() const { return gid_; }

  private:
    std::string name_;
    gid_t gid_ = 0;
    bool created_ = false;
    std::string why_not_;
};

}  // namespace korvel::testing
