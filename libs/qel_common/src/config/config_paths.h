#pragma once
// Where the product keeps its files. Every path is formed from two process-wide names, read at the
// moment the path is formed, so a custom client configuration that renames the application early
// at start-up moves every later path with it.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qel_common::config {

// A text guarded by a reader-writer lock.
struct SharedName {
    std::shared_mutex mutex;
    std::string value;
};

// The product's own application name, in force unless a custom client configuration renames it.
inline constexpr std::string_view BUILTIN_APP_NAME = "korvel";

// The application name ("korvel" until a custom client configuration replaces it under the
// write lock). Created on first use.
SharedName& app_name_lock();
// The organisation name ("com.vantrel"); nothing writes it.
SharedName& org_name_lock();
// A copy of the application name, taken under the read lock.
std::string app_name();

struct ProjectFolders {
    std::filesystem::path config_folder;
};

// $HOME when set and not empty, else the home directory of the real user's password entry.
std::optional<std::filesystem::path> home_folder();
// <home>/Library/Application Support/<qualifier.organisation.application>, spaces in the
// organisation and application names turned into "-"; none without a home folder.
std::optional<ProjectFolders> project_folders(std::string_view qualifier,
                                              std::string_view organisation,
                                              std::string_view application);
// The configuration folder (<home>/Library/Preferences/com.vantrel.korvel) joined with the
// sub-path; the empty path when there is no home folder.
std::filesystem::path config_folder(std::string sub_path);
std::filesystem::path config_folder_fallback(std::string_view sub_path);
// a.b -> a.b.toml, korvel -> korvel.toml; a path without a file name stays as it is.
std::filesystem::path append_toml_extension(std::filesystem::path path);
// The file of the record with this suffix ("" -> korvel.toml, "2" -> korvel2.toml).
std::filesystem::path config_file_path(std::string_view suffix);
// <home>/Library/Logs/<application name>.
std::filesystem::path log_folder();
// "/tmp/<application name>", the socket folder; nothing is created.
std::string ipc_socket_folder();
// "/tmp/<application name>/ipc<postfix>"; creates the folder first and makes it sticky and open
// to all (01777) when it is the caller's own, ignoring failures, and never changes it through a
// symbolic link. A folder of another user's is left as it is, also when the caller is root.
std::string ipc_socket_path(std::string_view postfix);

// Replaces the home directory that the password database reports (nullopt: no entry), so tests
// can run without any home folder. Call before any other thread uses the paths.
void override_password_database_home_for_tests(std::optional<std::string> home);
void clear_password_database_home_override_for_tests();

}  // namespace qel_common::config
