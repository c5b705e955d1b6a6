#pragma once
// The real service for an end-to-end test, isolated from every other: a bundle of its own whose
// signed custom.txt gives it a unique application name (so its socket folder /tmp/<name> is its
// own), a fresh home, and a folder first on its PATH for fake commands. The child is killed by
// its pid when the object goes; its socket folder, home and bundle are removed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/frame_client.h"
#include "testsupport/service_process.h"

namespace korvel::testing {

struct IsolatedServiceOptions {
    // Arguments after the program path.
    std::vector<std::string> arguments;
    // Members of the signed custom configuration besides "app-name", as JSON text, for example
    // "\"override-settings\":{\"allow-hide-cm\":\"Y\"}".
    std::string extra_custom_members;
    // Variables added to (or replacing in) the child's environment; HOME and PATH are set here
    // unless given.
    std::map<std::string, std::string> environment;
    bool start = true;
    // Installed as an application bundle (<bundle>/Contents/MacOS), or in a plain folder.
    bool application_bundle = true;
    // The application name; empty for a unique one. Two services of one name share a socket
    // folder, as two copies started by different users would.
    std::string app_name;
    // Runs as this user, who then owns the home; otherwise as the test's own user.
    std::optional<RunAs> user;
    // The program to run: empty for the copy in the bundle made for this service, or another
    // service's, as two users would start one installed program.
    std::filesystem::path executable;
};

class IsolatedService {
  public:
    explicit IsolatedService(IsolatedServiceOptions options = {});
    ~IsolatedService();
    IsolatedService(const IsolatedService&) = delete;
    IsolatedService& operator=(const IsolatedService&) = delete;

    // Starts the child; again after an earlier one ended, with the same home and name.
    void start();
    pid_t pid() const { return process_ ? process_->pid() : -1; }

    const std::string& app_name() const { return app_name_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& bin_folder() const { return bin_; }
    // The bundle (or plain folder) the service is installed in.
    const std::filesystem::path& bundle_folder() const { return bundle_.folder(); }
    // The service's executable and its folder inside its bundle.
    std::filesystem::path executable() const { return bundle_.executable(); }
    std::filesystem::path executable_folder() const { return bundle_.executable_folder(); }
    void open_bundle_to_all() const { bundle_.open_to_all(); }
    // A program installed in the bundle (see ServiceBundle::install).
    std::filesystem::path install(const std::filesystem::path& program, const std::string& name,
                                  std::optional<gid_t> set_group = std::nullopt) const {
        return bundle_.install(program, name, set_group);
    }
    // The stand-in GUI in the bundle as "gui", set-group-ID to the group when one is given.
    std::filesystem::path install_gui(std::optional<gid_t> set_group) const {
        return install(gui_stand_in_program(), "gui", set_group);
    }
    std::filesystem::path config_folder() const;
    std::filesystem::path config_file(const std::string& suffix) const;
    std::filesystem::path log_folder() const;
    std::string socket_path() const { return "/tmp/" + app_name_ + "/ipc_service"; }
    std::string gui_socket_path() const { return "/tmp/" + app_name_ + "/ipc"; }

    // A client once the service accepts; none when it does not within the limit.
    std::optional<FrameClient> connect(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The exit status once the child ended within the limit; none while it runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();

    // Every log file of the service joined, rotated ones first.
    std::string log_text() const;
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // How often the text occurs in the log.
    size_t log_count(const std::string& text) const;
    // What the child wrote to standard output and error.
    std::string console_text() const;
    // The number of descriptors the child holds open.
    size_t descriptor_count() const;

  private:
    IsolatedServiceOptions options_;
    ServiceBundle bundle_;
    std::string app_name_;
    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path bin_;
    std::unique_ptr<ServiceProcess> process_;
};

// The text of an Options message that sets the map to these entries (keys and values plain,
// nothing to escape).
std::string options_message(const std::vector<std::pair<std::string, std::string>>& options);

// Sends one frame and reads the next one back; none when no reply comes within the limit.
std::optional<std::string> request(FrameClient& client, std::string_view payload,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace korvel::testing
