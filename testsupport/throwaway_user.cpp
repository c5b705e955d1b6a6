/*
 * Creates accounts and groups with the system's own tools and runs code under them in forked
 * children. The constructors record failure in why_not_ instead of throwing, and created_ decides
 * whether the destructor removes anything. The run functions combine a start function with
 * wait_for, which turns the child's end into a result or -1.
 */
#include "testsupport/throwaway_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace korvel::testing {

namespace {

// A name no other account of this machine has: the test process's pid, and a count for a second
// account of one test.
std::string fresh_name() {
    // For pid 4711 the first name is korvelpeer4711, the second korvelpeer4711u1.
    static std::atomic<int> made{0};
    const int n = made++;
    return "korvelpeer" + std::to_string(::getpid()) + (n > 0 ? "u" + std::to_string(n) : "");
}

}  // namespace

ThrowawayUser::ThrowawayUser() : name_(fresh_name()) {
    if (::geteuid() != 0) {
        why_not_ = "only root can create a throwaway user";
        return;
    }
    // No home folder, a group of its own, no login shell.
    const std::string command = "useradd --no-create-home --user-group --shell /usr/sbin/nologin " +
                                name_ + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        why_not_ = "useradd failed";
        return;
    }
    passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) {
        why_not_ = "the new user is not in the password database";
        (void)std::system(("userdel --force " + name_ + " >/dev/null 2>&1").c_str());
        return;
    }
    // Copied at once, since getpwnam's entry may be overwritten by a later lookup.
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    created_ = true;
}

ThrowawayUser::~ThrowawayUser() {
    if (created_)
        (void)std::system(("userdel --force " + name_ + " >/dev/null 2>&1").c_str());
}

int ThrowawayUser::run_as(const std::function<int()>& body, const Groups& groups) const {
    return wait_for(start_as(body, groups));
}

// Needs available() to be true, as uid_ and gid_ are 0 until the account exists. The exit status
// carries only the low 8 bits of the body's result, and 255 is reserved for a failed switch, so
// bodies should return 0 to 254.
pid_t ThrowawayUser::start_as(const std::function<int()>& body, const Groups& groups) const {
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups come first: after setuid the child no longer has the privilege to change them.
        if (::setgroups(groups.supplementary.size(), groups.supplementary.data()) != 0 ||
            ::setregid(gid_, groups.effective.value_or(gid_)) != 0 || ::setuid(uid_) != 0)
            ::_exit(255);
        ::_exit(body() & 0xFF);
    }
    return child;
}

int ThrowawayUser::run_command_as(const std::string& command) const {
    return wait_for(start_command_as(command));
}

pid_t ThrowawayUser::start_command_as(const std::string& command) const {
    return start_as([&] {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; 254 stays distinct from the 255 of a failed switch.
        return 254;
    });
}

int ThrowawayUser::wait_for(pid_t child) {
    // A failed fork must stop here, because waitpid with -1 would wait for any child of the test.
    if (child < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        // The second waitpid blocks until the killed child is reaped, leaving no zombie.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal also counts as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

ThrowawayGroup::ThrowawayGroup(std::string name) : name_(std::move(name)) {
    if (::geteuid() != 0) {
        why_not_ = "only root can create a throwaway group";
        return;
    }
    // An existing group is refused, so created_ stays false and the destructor cannot delete a
    // group that was there before.
    if (::getgrnam(name_.c_str()) != nullptr) {
        why_not_ = "a group " + name_ + " exists already";
        return;
    }
    if (std::system(("groupadd --system " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
        why_not_ = "groupadd failed";
        return;
    }
    group* entry = ::getgrnam(name_.c_str());
    if (entry == nullptr) {
        why_not_ = "the new group is not in the group database";
        (void)std::system(("groupdel " + name_ + " >/dev/null 2>&1").c_str());
        return;
    }
    gid_ = entry->gr_gid;
    created_ = true;
}

ThrowawayGroup::~ThrowawayGroup() {
    if (created_)
        (void)std::system(("groupdel " + name_ + " >/dev/null 2>&1").c_str());
}

}  // namespace korvel::testing
