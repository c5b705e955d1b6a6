#include "testsupport/isolated_service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "testsupport/custom_config_signer.h"
#include "testsupport/temp_home.h"

namespace korvel::testing {

namespace fs = std::filesystem;

namespace {

// Short, because "/tmp/<name>/ipc_service" must fit a socket address.
std::string unique_app_name() {
    // The counter separates instances within one process and the pid separates processes running
    // at once; the random part makes a clash with folders left under a reused pid unlikely. A
    // result looks like "kv4120n0r57".
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return "kv" + std::to_string(::getpid()) + "n" + std::to_string(counter.fetch_add(1)) + "r" +
           std::to_string(random() % 10000);
}

}  // namespace

IsolatedService::IsolatedService(IsolatedServiceOptions options)
    : options_(std::move(options)),
      bundle_(options_.application_bundle),
      app_name_(options_.app_name.empty() ? unique_app_name() : options_.app_name) {
    std::string pattern = (fs::temp_directory_path() / "korvel-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);

    std::string document = "{\"app-name\":\"" + app_name_ + "\"";
    if (!options_.extra_custom_members.empty())
        document += "," + options_.extra_custom_members;
    document += "}";
    write_custom_config(bundle_.executable_folder(), sign_custom_config(document));
    if (options_.user) {
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        for (const auto& folder : {home_, bin_})
            if (::chown(folder.c_str(), options_.user->uid, options_.user->gid) != 0)
                throw std::runtime_error("cannot give " + folder.string() + " to the user");
        bundle_.open_to_all();
    }
    if (options_.start)
        start();
}

IsolatedService::~IsolatedService() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all("/tmp/" + app_name_, ec);
    // What a service running as root moved out of its way.
    for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
        if (entry.path().filename().string().starts_with(app_name_ + ".moved-"))
            fs::remove_all(entry.path(), ec);
    }
}

void IsolatedService::start() {
    if (process_ && process_->running())
        throw std::logic_error("the service is already running");
    std::map<std::string, std::string> environment = options_.environment;
    if (!environment.count("PATH")) {
        const char* path = std::getenv("PATH");
        environment["PATH"] = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
    }
    process_.reset();
    process_ = std::make_unique<ServiceProcess>(
        options_.executable.empty() ? bundle_.executable() : options_.executable, home_,
        options_.arguments, environment, options_.user);
}

fs::path IsolatedService::config_folder() const {
    return home_ / "Library" / "Preferences" / ("com.vantrel." + app_name_);
}

fs::path IsolatedService::config_file(const std::string& suffix) const {
    return config_folder() / (app_name_ + suffix + ".toml");
}

fs::path IsolatedService::log_folder() const {
    return home_ / "Library" / "Logs" / app_name_ / "service";
}

std::optional<FrameClient> IsolatedService::connect(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        FrameClient client(socket_path());
        if (client.connected())
            return std::optional<FrameClient>(std::move(client));
        // Checked after the attempt, so even a zero limit tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<int> IsolatedService::wait_exit(std::chrono::milliseconds limit) {
    return process_ ? process_->wait_for_exit(limit) : std::nullopt;
}

bool IsolatedService::running() {
    return process_ && process_->running();
}

std::string IsolatedService::log_text() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // A log folder that does not exist yet yields no entries, so the text is empty instead of an
    // exception being thrown.
    for (const auto& entry : fs::directory_iterator(log_folder(), ec))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        const bool a_current = a.filename().string().find("_rCURRENT") != std::string::npos;
        const bool b_current = b.filename().string().find("_rCURRENT") != std::string::npos;
        // When just one of the two is the current file, the other sorts first; otherwise the paths
        // decide.
        return a_current != b_current ? b_current : a < b;
    });
    std::string text;
    for (const auto& file : files)
        text += read_file(file);
    return text;
}

bool IsolatedService::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches the whole log each time, so a line written before the call also satisfies the wait.
    while (log_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t IsolatedService::log_count(const std::string& text) const {
    const std::string log = log_text();
    size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

std::string IsolatedService::console_text() const {
    // start() replaces process_, so after a restart this holds the newest child's output only.
    return process_ ? process_->standard_output() + process_->standard_error() : std::string();
}

size_t IsolatedService::descriptor_count() const {
    size_t count = 0;
    std::error_code ec;
    // With no child, pid() is -1 and the folder cannot be opened, so the count is 0.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

std::string options_message(const std::vector<std::pair<std::string, std::string>>& options) {
    std::string text = R"({"t":"Options","c":{)";
    // One entry a = b gives {"t":"Options","c":{"a":"b"}}; the comma goes before every entry but
    // the first.
    for (size_t i = 0; i < options.size(); ++i)
        text += (i ? "," : "") + ("\"" + options[i].first + "\":\"" + options[i].second + "\"");
    return text + "}}";
}

std::optional<std::string> request(FrameClient& client, std::string_view payload,
                                   std::chrono::milliseconds limit) {
    if (!client.send_frame(payload))
        return std::nullopt;
    // Takes whichever frame comes next, so one still unread from earlier would be returned as the
    // reply.
    return client.read_frame(limit);
}

}  // namespace korvel::testing
