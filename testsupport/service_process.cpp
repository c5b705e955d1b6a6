/*
 * Runs a program from a temporary folder built around a copy of the service binary, with a chosen
 * environment, user and set of descriptors. ServiceProcess derives its output files from the
 * executable's path, so they land inside the bundle and vanish with it; the bundle must outlive
 * reads of the output. Reaping goes through wait_for_exit, whose stored status running and kill
 * rely on. The free functions poll files and read /proc for tests.
 */
#include "testsupport/service_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testsupport/temp_home.h"

namespace korvel::testing {

namespace fs = std::filesystem;

ServiceBundle::ServiceBundle(bool application_bundle) {
    std::string pattern = (fs::temp_directory_path() / "korvel-bundle-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so pattern then holds the real path. The folder
    // starts as 0700, closed to other users until open_to_all.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    contents_ = application_bundle ? folder_ / "Contents" : folder_;
    fs::create_directories(contents_ / "MacOS");
    fs::create_directories(contents_ / "Resources");
    fs::copy_file(KORVEL_SERVICE_BINARY, executable());
}

ServiceBundle::~ServiceBundle() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void ServiceBundle::open_to_all() const {
    const auto folder_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder_, folder_mode);
    // Folders are set to exactly 0755, but files only gain read bits, so the execute and
    // set-group-ID bits of a program installed earlier survive.
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        if (entry.is_directory())
            fs::permissions(entry.path(), folder_mode);
        else
            fs::permissions(entry.path(), fs::perms::group_read | fs::perms::others_read,
                            fs::perm_options::add);
    }
}

fs::path ServiceBundle::install(const fs::path& program, const std::string& name,
                                std::optional<gid_t> set_group) const {
    const fs::path copy = executable_folder() / name;
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    open_to_all();
    if (set_group && ::chown(copy.c_str(), 0, *set_group) != 0)
        throw std::runtime_error("cannot give " + copy.string() + " to its group");
    // After the chown, which clears the set-group-ID bit.
    if (::chmod(copy.c_str(), set_group ? 02755 : 0755) != 0)
        throw std::runtime_error("cannot set the mode of " + copy.string());
    return copy;
}

fs::path gui_stand_in_program() {
    return KORVEL_GUI_STAND_IN;
}

fs::path foreign_library() {
    return KORVEL_FOREIGN_LIBRARY;
}

ServiceProcess::ServiceProcess(const fs::path& executable, const fs::path& home,
                               std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment,
                               std::optional<RunAs> user) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Two levels up from the program: /tmp/b/Contents/MacOS/service gives
    // /tmp/b/Contents/stdout-4711-0 for test pid 4711, and the next child gets stdout-4711-1.
    output_ = executable.parent_path().parent_path() / ("stdout-" + tag);
    errors_ = executable.parent_path().parent_path() / ("stderr-" + tag);

    std::vector<std::string> argv_text{executable.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    environment["HOME"] = home.string();
    std::vector<std::string> env_text;
    // Inherited variables that the map also names are dropped, so the child sees one HOME, the
    // home argument, even if the caller's map had another.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!environment.count(name))
            env_text.push_back(entry);
    }
    for (const auto& [name, value] : environment)
        env_text.push_back(name + "=" + value);

    // These arrays point into argv_text and env_text, which must not change until execve. Building
    // them before the fork spares the child any allocation.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of other programs the test starts; the dup2 copies
    // on 1 and 2 do not carry the flag.
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::close_range(3, ~0u, 0);
        // The user ID changes last, because setting the groups needs the privileges that setuid
        // gives up. A failure here or in execve shows up as exit status 127, not as an exception.
        if (user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

ServiceProcess::~ServiceProcess() {
    kill();
}

std::optional<int> ServiceProcess::wait_for_exit(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
        if (got == pid_) {
            // A child can be reaped only once, so the result is kept for later calls. Death by
            // SIGKILL (9) gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        // Checked after the poll, so a limit of 0 still looks once, which running depends on.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ServiceProcess::running() {
    return !wait_for_exit(std::chrono::milliseconds(0));
}

void ServiceProcess::kill() {
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (pid_ <= 0 || status_)
        return;
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
}

std::string ServiceProcess::standard_output() const {
    return read_file(output_);
}
std::string ServiceProcess::standard_error() const {
    return read_file(errors_);
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A file that does not exist yet reads as empty and is simply waited for.
        if (read_file(file).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<int> inheritable_descriptors(pid_t pid) {
    std::vector<int> open;
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd < 3)
            continue;
        std::istringstream info(read_file(entry.path()));
        std::string key;
        std::string flags;
        while (info >> key) {
            // With flags 02100002 the close-on-exec bit is set and the descriptor is skipped;
            // 0100002 lacks it and is reported.
            if (key == "flags:") {
                info >> flags;
                break;
            }
        }
        // The flags are octal; 02000000 is O_CLOEXEC.
        if (!flags.empty() && (std::stoul(flags, nullptr, 8) & 02000000) == 0)
            open.push_back(fd);
    }
    return open;
}

// Without the waitpid the ended child would remain a zombie and still hold its pid.
pid_t pid_of_an_ended_process() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace korvel::testing
