#include "qel_common/src/config/config_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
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

// `active` is kept apart from `home` so that an override meaning "no entry" (active, without a
// home) differs from no override at all.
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
    // getpwuid_r places the entry's strings in this buffer, so pw_dir must be copied into a
    // std::string before the function returns.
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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Appends a part as std::filesystem::path's operator/ joins on this system: an absolute part
// replaces the text, and a separator goes between unless the text is empty or already ends in
// one. Paths are formed on every store: as text they are formed without parsing them into their
// parts at each step. `more` is joined as one part with `part`.
void join(std::string& text, std::string_view part, std::string_view more = {}) {
    if ((part.empty() ? more : part).starts_with('/'))
        text.clear();
    else if (!text.empty() && text.back() != '/')
        text += '/';
    text += part;
    text += more;
}

// a.b -> a.b.toml; a text without a file name (empty, ending in a separator, "." or "..") stays
// as it is.
void append_toml_extension(std::string& text) {
    const size_t slash = text.rfind('/');
    const std::string_view name =
        std::string_view(text).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty() || name == "." || name == "..")
        return;
    text += ".toml";
}

// $HOME when set and not empty, else the home directory of the real user's password entry.
std::optional<std::string> home_text() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home);
    return password_database_home();
}

// <home>/Library/Application Support/<qualifier.organisation.application>; false without a home
// folder.
bool project_folder(std::string& text, std::string_view qualifier, std::string_view organisation,
                    std::string_view application) {
    std::optional<std::string> home = home_text();
    if (!home)
        return false;
    text = std::move(*home);
    std::string bundle;
    // Spaces become dashes in the two names, not in the qualifier.
    const std::pair<std::string_view, bool> parts[] = {
        {qualifier, false}, {organisation, true}, {application, true}};
    for (const auto& [part, dashed] : parts) {
        if (part.empty())
            continue;
        if (!bundle.empty())
            bundle += '.';
        const size_t start = bundle.size();
        bundle += part;
        if (dashed)
            std::replace(bundle.begin() + static_cast<std::ptrdiff_t>(start), bundle.end(), ' ',
                         '-');
    }
    join(text, "Library/Application Support");
    join(text, bundle);
    return true;
}

// The configuration folder's text, the sub-path not yet joined; false without a home folder.
bool config_folder_text(std::string& text, std::string_view organisation,
                        std::string_view application) {
    if (!project_folder(text, "", organisation, application))
        return false;
    if (is_valid_utf8(text))
        replace_all(text, "Application Support", "Preferences");
    return true;
}

// What `form` makes of the organisation and application names, read under their locks.
template <typename Form>
auto with_names(Form form) {
    auto& org = org_name_lock();
    auto& app = app_name_lock();
    std::shared_lock org_lock(org.mutex);
    std::shared_lock app_lock(app.mutex);
    return form(std::string_view(org.value), std::string_view(app.value));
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
    if (auto home = home_text())
        return std::filesystem::path(std::move(*home));
    return std::nullopt;
}

std::optional<ProjectFolders> project_folders(std::string_view qualifier,
                                              std::string_view organisation,
                                              std::string_view application) {
    std::string text;
    if (!project_folder(text, qualifier, organisation, application))
        return std::nullopt;
    return ProjectFolders{std::filesystem::path(std::move(text))};
}

std::filesystem::path config_folder_fallback(std::string_view sub_path) {
    std::string text;
    const bool formed =
        with_names([&](std::string_view organisation, std::string_view application) {
            return config_folder_text(text, organisation, application);
        });
    if (!formed)
        return {};
    join(text, sub_path);
    return text;
}

std::filesystem::path config_folder(std::string sub_path) {
    return config_folder_fallback(sub_path);
}

std::filesystem::path append_toml_extension(std::filesystem::path path) {
    std::string text = path.native();
    append_toml_extension(text);
    return text;
}

std::filesystem::path config_file_path(std::string_view suffix) {
    std::string text;
    const bool formed =
        with_names([&](std::string_view organisation, std::string_view application) {
            if (!config_folder_text(text, organisation, application))
                return false;
            join(text, application, suffix);
            return true;
        });
    if (!formed)
        return {};
    append_toml_extension(text);
    return text;
}

std::filesystem::path log_folder() {
    if (auto home = home_folder())
        return *home / ("Library/Logs/" + app_name());
    std::string folder = config_folder_fallback("").native();
    // Joining with an empty sub-path leaves a trailing slash, and parent_path would then remove
    // only that slash instead of the last folder.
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
