#include "qel_common/src/config/config_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "osapi/src/process_table/process_table.h"
#include "qel_common/src/toml/text_escape.h"
#include "qel_common/src/utf8.h"

namespace qel_common::config {

constexpr std::string_view LOG_TARGET = "qel_common::config";

namespace {

std::atomic<uint64_t> write_count{0};

// Record files that existed but could not be read: the first store over one moves it aside, so
// what the user wrote there is not lost under the defaults.
struct UnreadableFiles {
    std::mutex mutex;
    std::set<std::string> paths;
};

UnreadableFiles& unreadable_files() {
    static auto* files = new UnreadableFiles;
    return *files;
}

std::function<void(const std::filesystem::path&)>& created_hook() {
    static auto* hook = new std::function<void(const std::filesystem::path&)>;
    return *hook;
}

std::function<void(const std::filesystem::path&)>& synced_hook() {
    static auto* hook = new std::function<void(const std::filesystem::path&)>;
    return *hook;
}

// The folders whose syncs the thread's outermost FolderSyncBatch owes, in the order of their
// first rename; null while no batch is alive.
thread_local std::vector<std::filesystem::path>* owed_folder_syncs = nullptr;

using Kind = ConfigFileError::Kind;

ConfigFileError failure(Kind kind, Error cause) {
    return ConfigFileError{kind, std::move(cause), {}};
}

// The quoted, escaped form in which the path appears in the BadConfigDirectory text.
std::string quoted_debug(std::string_view text) {
    return "\"" + escape_text(text, EscapeStyle::Debug) + "\"";
}

// The path names a file inside some folder: not empty and not only a root.
bool names_a_file(const std::string& text) {
    return text.find_first_not_of('/') != std::string::npos;
}

// The folder of the file that the path names, as parent_path() gives it once separators at the
// end are dropped: the path without its last part and the separators before that part, a root
// staying a root. Taken from the text, as the path is not parsed into its parts for it.
std::filesystem::path parent_of(std::string_view text) {
    const auto drop_separators = [&] {
        while (text.size() > 1 && text.back() == '/')
            text.remove_suffix(1);
    };
    drop_separators();
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    text = text.substr(0, slash + 1);
    drop_separators();
    return text;
}

// A name beside the target for the `attempt`th try of one store; whether it is free is left to
// the exclusive create, which alone can tell without a race. The target's extension is replaced
// as path::replace_extension replaces it: a file name of ".", ".." or only a leading dot has
// none.
std::string temporary_sibling(std::string_view target, unsigned __int128 attempt) {
    const long thread_number = syscall(SYS_gettid);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const unsigned __int128 stamp = nanos >= 0 ? static_cast<unsigned __int128>(nanos) : attempt;
    const size_t slash = target.rfind('/');
    const std::string_view name = target.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name != "..")
        target.remove_suffix(name.size() - dot);
    std::string candidate(target);
    // fmt 9 prints 128-bit integers.
    fmt::format_to(std::back_inserter(candidate), ".{}_{}_{}", getpid(), thread_number, stamp);
    return candidate;
}

void sync_folder(const std::filesystem::path& folder) {
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
    if (const auto& hook = synced_hook())
        hook(folder);
}

// Makes the rename into the folder last: now, or at the end of the thread's batch.
void sync_after_rename(const std::filesystem::path& folder) {
    if (!owed_folder_syncs) {
        sync_folder(folder);
        return;
    }
    if (std::find(owed_folder_syncs->begin(), owed_folder_syncs->end(), folder) ==
        owed_folder_syncs->end())
        owed_folder_syncs->push_back(folder);
}

// Writes the whole text, resuming after partial and interrupted writes.
Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::last_os_error();
        }
        if (n == 0)
            return io_error_with_message(ErrorKind::WriteZero, "failed to write whole buffer");
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

std::string ConfigFileError::display() const {
    switch (kind) {
        case Kind::BadTomlData:
            return "Bad TOML data";
        case Kind::DirectoryCreationFailed:
            return "Failed to create directory";
        case Kind::GeneralLoadError:
            return "Failed to load configuration file";
        case Kind::BadConfigDirectory:
            return "Bad configuration directory: " + text;
        case Kind::SerializeTomlError:
            return "Failed to serialize configuration data into TOML";
        case Kind::WriteConfigurationFileError:
            return "Failed to write configuration file";
        case Kind::ReadConfigurationFileError:
            return "Failed to read configuration file";
        case Kind::OpenConfigurationFileError:
            return "Failed to open configuration file";
        case Kind::SetPermissionsFileError:
            return "Failed to set configuration file permissions";
    }
    return {};
}

std::string ConfigFileError::debug() const {
    static constexpr std::string_view names[] = {"BadTomlData",
                                                 "DirectoryCreationFailed",
                                                 "GeneralLoadError",
                                                 "BadConfigDirectory",
                                                 "SerializeTomlError",
                                                 "WriteConfigurationFileError",
                                                 "ReadConfigurationFileError",
                                                 "OpenConfigurationFileError",
                                                 "SetPermissionsFileError"};
    const std::string payload = kind == Kind::BadConfigDirectory ? text : cause.message();
    return fmt::format("{}({})", names[static_cast<int>(kind)], quoted_debug(payload));
}

ConfigFileResult<std::string> read_config_text(const std::filesystem::path& path) {
    // Without O_NONBLOCK a FIFO in the file's place would block the open until a writer came,
    // and the service would hang before serving anyone. Only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return failure(Kind::GeneralLoadError, Error::last_os_error());
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return failure(Kind::ReadConfigurationFileError,
                       io_error_with_message(ErrorKind::InvalidInput, "not a regular file"));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Error error = Error::last_os_error();
            close(fd);
            return failure(Kind::ReadConfigurationFileError, std::move(error));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (!is_valid_utf8(text)) {
        return failure(
            Kind::ReadConfigurationFileError,
            io_error_with_message(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    return text;
}

void report_load_failure(const std::filesystem::path& path, const ConfigFileError& error) {
    if (error.kind == Kind::GeneralLoadError && error.cause.kind() == ErrorKind::NotFound)
        return;
    QLOG_ERROR("Failed to load config '{}': {}", path.native(), error.display());
    if (error.kind == Kind::BadTomlData || error.kind == Kind::ReadConfigurationFileError) {
        auto& files = unreadable_files();
        std::lock_guard lock(files.mutex);
        files.paths.insert(path.native());
    }
}

namespace {

// Renames a record file that could not be read to <name>.toml.unreadable-<local time>, once,
// before the first store would write the defaults over it. Only a regular file is kept: a FIFO
// or a device in its place holds nothing of the user's.
void move_unreadable_aside(const std::filesystem::path& path) {
    {
        auto& files = unreadable_files();
        std::lock_guard lock(files.mutex);
        if (files.paths.erase(path.native()) == 0)
            return;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    const std::string base = path.native() + ".unreadable-" + stamp;
    // A second name for the file, so that the rename of the new record replaces it atomically
    // and no moment passes without a record file; never over an earlier copy of the same second.
    std::string aside = base;
    int rc;
    for (int n = 1; (rc = link(path.c_str(), aside.c_str())) != 0 && errno == EEXIST; ++n)
        aside = base + "-" + std::to_string(n);
    if (rc != 0 && rename(path.c_str(), aside.c_str()) != 0) {
        QLOG_ERROR("Failed to move unreadable config '{}' aside: {}", path.native(),
                   Error::last_os_error().message());
        return;
    }
    QLOG_WARN("Moved unreadable config '{}' aside to '{}'", path.native(), aside);
}

// <stem>.<pid>_<thread>_<time>: the process ID of a temporary sibling of a record file whose
// name is <stem>.toml, or none for any other name.
std::optional<pid_t> temporary_file_pid(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '.')
        return std::nullopt;
    name.remove_prefix(stem.size() + 1);
    uint64_t pid = 0;
    int numbers = 0;
    bool digits = false;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '_') {
            if (!digits)
                return std::nullopt;
            ++numbers;
            digits = false;
            continue;
        }
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        digits = true;
        if (numbers == 0) {
            pid = pid * 10 + static_cast<uint64_t>(name[i] - '0');
            if (pid > INT32_MAX)
                return std::nullopt;
        }
    }
    if (numbers != 3 || pid == 0)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace

void remove_leftover_temporary_files() {
    const std::filesystem::path folder = config_folder("");
    if (folder.empty())
        return;
    std::string app;
    {
        auto& name = app_name_lock();
        std::shared_lock lock(name.mutex);
        app = name.value;
    }
    const auto own_name = osapi::process_table::process_name(getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().native();
        for (std::string_view suffix : RECORD_SUFFIXES) {
            const auto pid = temporary_file_pid(name, app + std::string(suffix));
            if (!pid)
                continue;
            // A running copy of this service may be in the middle of a store.
            if (*pid == getpid())
                break;
            const auto other = osapi::process_table::process_name(*pid);
            if (other && own_name && *other == *own_name)
                break;
            (void)unlink(entry.path().c_str());
            break;
        }
    }
}

std::optional<ConfigFileError> replace_config_file(const std::filesystem::path& path,
                                                   const TomlTable& record) {
    if (!names_a_file(path.native())) {
        return ConfigFileError{
            Kind::BadConfigDirectory, {}, quoted_debug(path.native()) + " is a root or prefix"};
    }
    const std::filesystem::path folder = parent_of(path.native());
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return failure(Kind::DirectoryCreationFailed, Error::from_errno(ec.value()));
    }
    // The thread keeps the text's memory between stores: a large options map is written on
    // every set, and a buffer of its size made and freed each time costs the allocator more than
    // the writing. The first record's text holds the key pair's secret, so nothing of a text
    // stays behind in it; a very large buffer is given back.
    constexpr size_t kKeptCapacity = 64 * 1024;
    thread_local std::string text;
    struct WipeAfterUse {
        ~WipeAfterUse() {
            sodium_memzero(text.data(), text.size());
            text.clear();
            if (text.capacity() > kKeptCapacity)
                std::string().swap(text);
        }
    } wipe_after_use;
    if (auto written = write_toml(record, text); !written)
        return failure(Kind::SerializeTomlError, written.error());

    // A fresh name each time, created exclusively: nothing that is already under a name (an
    // entry someone made there, or a link planted there) is ever written through; a name that
    // is taken is tried again with another.
    std::string temporary;
    int fd = -1;
    for (unsigned __int128 attempt = 1;; ++attempt) {
        temporary = temporary_sibling(path.native(), attempt);
        // Private from its creation: a crash between the open and the fchmod must not leave a
        // file that others may read.
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failure(Kind::OpenConfigurationFileError, Error::last_os_error());
    if (const auto& hook = created_hook())
        hook(temporary);

    // From here on a failure removes the temporary file, so failed stores leave nothing behind.
    const auto abandon = [&](Kind kind, Error error) {
        if (fd >= 0)
            close(fd);
        (void)unlink(temporary.c_str());
        return failure(kind, std::move(error));
    };
    int rc;
    while ((rc = fchmod(fd, 0600)) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        return abandon(Kind::SetPermissionsFileError, Error::last_os_error());
    if (auto written = write_all(fd, text); !written) {
        return abandon(Kind::WriteConfigurationFileError, written.error());
    }
    // The data must be on disk before the rename makes it the record file; otherwise a crash
    // right after the rename could leave an empty or partial file under the record's name.
    if (fsync(fd) != 0)
        return abandon(Kind::WriteConfigurationFileError, Error::last_os_error());
    const int closed = close(fd);
    fd = -1;
    if (closed != 0)
        return abandon(Kind::WriteConfigurationFileError, Error::last_os_error());
    move_unreadable_aside(path);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        return abandon(Kind::WriteConfigurationFileError, Error::last_os_error());
    }
    sync_after_rename(folder);
    write_count.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
}

void write_config_file(std::string_view suffix, const TomlTable& record) {
    if (auto error = replace_config_file(config_file_path(suffix), record)) {
        QLOG_ERROR("Failed to store {} config: {}", suffix, error->display());
    }
}

FolderSyncBatch::FolderSyncBatch() : outermost_(owed_folder_syncs == nullptr) {
    if (outermost_)
        owed_folder_syncs = &owed_;
}

FolderSyncBatch::~FolderSyncBatch() {
    if (!outermost_)
        return;
    owed_folder_syncs = nullptr;
    for (const auto& folder : owed_)
        sync_folder(folder);
}

uint64_t config_file_write_count_for_tests() {
    return write_count.load(std::memory_order_relaxed);
}
void on_temporary_file_created_for_tests(std::function<void(const std::filesystem::path&)> hook) {
    created_hook() = std::move(hook);
}
void on_folder_synced_for_tests(std::function<void(const std::filesystem::path&)> hook) {
    synced_hook() = std::move(hook);
}

}  // namespace qel_common::config
