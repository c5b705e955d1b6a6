#pragma once
// The real `service` binary as a child of a test. Each child runs from a bundle of its own (a
// copy of the binary in <bundle>/Contents/MacOS with <bundle>/Contents/Resources beside it, where
// a test may put a custom.txt; or, for a service installed outside an application bundle, in
// <folder>/MacOS with <folder>/Resources) with HOME pointing where the test says, and inherits only
// standard input, output and error; its output goes to files in the bundle.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

class ServiceBundle {
  public:
    // A fresh folder with a copy of the service binary, laid out as an application bundle or as
    // a plain folder.
    explicit ServiceBundle(bool application_bundle = true);
    ~ServiceBundle();
    ServiceBundle(const ServiceBundle&) = delete;
    ServiceBundle& operator=(const ServiceBundle&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path executable() const { return executable_folder() / "service"; }
    std::filesystem::path executable_folder() const { return contents_ / "MacOS"; }

    // Makes the bundle readable and its programs runnable by every user, as an installed
    // application is.
    void open_to_all() const;
    // A copy of `program` in the executable folder under `name`, mode 0755, the bundle opened to
    // all. With a group, installed as the bundle's GUI programs are: owner root, that group,
    // set-group-ID (mode 2755).
    std::filesystem::path install(const std::filesystem::path& program, const std::string& name,
                                  std::optional<gid_t> set_group = std::nullopt) const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path contents_;  // the bundle's Contents, or the folder itself
};

// A user and group a child runs as instead of the test's own.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The stand-in GUI program that tests install in their bundles (testsupport/programs/), and a
// library of another user's that tests preload into programs.
std::filesystem::path gui_stand_in_program();
std::filesystem::path foreign_library();

class ServiceProcess {
  public:
    // Starts the executable with the arguments (after the program path) and HOME; `environment`
    // adds or replaces variables. With `user`, as that user with no supplementary groups.
    ServiceProcess(const std::filesystem::path& executable, const std::filesystem::path& home,
                   std::vector<std::string> arguments = {},
                   std::map<std::string, std::string> environment = {},
                   std::optional<RunAs> user = std::nullopt);
    // Kills the child if it still runs.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status when the child ends within the limit (a signal gives 128 + its number).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    bool running();
    void kill();

    std::string standard_output() const;
    std::string standard_error() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_;
    std::filesystem::path errors_;
};

// Polls until the file holds the text (true) or the limit passes (false).
bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// The pid of a child that has already ended and been reaped: no process has it afterwards (until
// the system hands it out again, which takes a long time).
pid_t pid_of_an_ended_process();

// The descriptors of a process, 3 and up, that would survive an exec (close-on-exec not set).
std::vector<int> inheritable_descriptors(pid_t pid);

}  // namespace korvel::testing
