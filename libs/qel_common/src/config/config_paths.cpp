#include "qel_common/src/config/config_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "qel_common/src/utf8.h"

namespace qel_common::config {

namespace {

SharedName& init_app_name() {
    static SharedName* value = new SharedName{{}, std::string(BUILTIN_APP_NAME)};
    return *value;
}

SharedName& init_org_name() {
    static SharedName* value = new SharedName{{}, "com.vantrel"};
    return *value;
}

struct HomeOverride {
    bool active = false;
    std::optional<std::string> home;
};

HomeOverride& home_override() {
    static auto* value = new HomeOverride;
    return *value;
}

std::optional<std::string> password_database_home() {
    if (home_override().active)
        return home_override().home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 0)
        size = 512;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    if (entry.pw_dir == nullptr || entry.pw_dir[0] == '\0')
        return std::nullopt;
    return std::string(entry.pw_dir);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

std::string dashes_for_spaces(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == ' ')
            c = '-';
    }
    return out;
}

}  // namespace

SharedName& app_name_lock() {
    return init_app_name();
}
SharedName& org_name_lock() {
    return init_org_name();
}

std::string app_name() {
    auto& name = app_name_lock();
    std::shared_lock lock(name.mutex);
    return name.value;
}

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::filesystem::path(home);
    if (auto from_database = password_database_home()) {
        return std::filesystem::path(*from_database);
    }
    return std::nullopt;
}

std::optional<ProjectFolders> project_folders(std::string_view qualifier,
                                              std::string_view organisation,
                                              std::string_view application) {
    std::string bundle;
    for (const std::string& part : {std::string(qualifier), dashes_for_spaces(organisation),
                                    dashes_for_spaces(application)}) {
        if (part.empty())
            continue;
        if (!bundle.empty())
            bundle += '.';
        bundle += part;
    }
    auto home = home_folder();
    if (!home)
        return std::nullopt;
    return ProjectFolders{*home / "Library/Application Support" / bundle};
}

std::filesystem::path config_folder_fallback(std::string_view sub_path) {
    std::optional<ProjectFolders> folders;
    {
        auto& org = org_name_lock();
        auto& app = app_name_lock();
        std::shared_lock org_lock(org.mutex);
        std::shared_lock app_lock(app.mutex);
        folders = project_folders("", org.value, app.value);
    }
    if (!folders)
        return {};
    std::string text = folders->config_folder.native();
    if (is_valid_utf8(text))
        text = replace_all(std::move(text), "Application Support", "Preferences");
    return std::filesystem::path(text) / std::filesystem::path(sub_path);
}

std::filesystem::path config_folder(std::string sub_path) {
    return config_folder_fallback(sub_path);
}

std::filesystem::path append_toml_extension(std::filesystem::path path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..")
        return path;
    path.replace_filename(name + ".toml");
    return path;
}

std::filesystem::path config_file_path(std::string_view suffix) {
    std::string name;
    {
        auto& app = app_name_lock();
        std::shared_lock lock(app.mutex);
        name = app.value;
    }
    name += suffix;
    return append_toml_extension(config_folder(std::move(name)));
}

std::filesystem::path log_folder() {
    if (auto home = home_folder())
        return *home / ("Library/Logs/" + app_name());
    std::string folder = config_folder_fallback("").native();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (folder.empty() || parent.empty())
        return {};
    return parent / "log";
}

std::string ipc_socket_folder() {
    return "/tmp/" + app_name();
}

std::string ipc_socket_path(std::string_view postfix) {
    const std::string folder = ipc_socket_folder();
    (void)mkdir(folder.c_str(), 0777);
    // The folder lies in a directory that every user can write to: only the mode of a real
    // directory of the caller's own is changed, never the target of a symbolic link. Sticky, so
    // that every user can still create the GUI's socket in it but nobody can remove another
    // user's socket and bind one of their own. A folder of another user's is left as it is, also
    // for root: taking it over is the root service's own step before it forms the path, which
    // moves the folder aside whole instead of adopting what another user put in it.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid()) {
            while (fchmod(fd, 01777) != 0 && errno == EINTR) {
            }
        }
        close(fd);
    }
    return folder + "/ipc" + std::string(postfix);
}

void override_password_database_home_for_tests(std::optional<std::string> home) {
    home_override().active = true;
    home_override().home = std::move(home);
}
void clear_password_database_home_override_for_tests() {
    home_override() = {};
}

}  // namespace qel_common::config
