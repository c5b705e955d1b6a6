#pragma once
// Reading and replacing the record files. A record file is only ever replaced whole, through a
// temporary sibling that is written, flushed to disk and renamed over it, so a reader (or the next
// start after a crash) sees the old file or the new one, never a mix.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel_common/src/config/config_paths.h"
#include "qel_common/src/log.h"
#include "qel_common/src/result.h"
#include "qel_common/src/toml/toml_writer.h"

namespace qel_common::config {

// The failure of one configuration-file operation. `cause` is the I/O, TOML reader or writer
// error; `text` is the payload of BadConfigDirectory.
struct ConfigFileError {
    enum class Kind {
        BadTomlData,
        DirectoryCreationFailed,
        GeneralLoadError,
        BadConfigDirectory,
        SerializeTomlError,
        WriteConfigurationFileError,
        ReadConfigurationFileError,
        OpenConfigurationFileError,
        SetPermissionsFileError,
    };

    Kind kind;
    Error cause;
    std::string text;

    // The fixed text of the kind ("Bad TOML data", ...); only BadConfigDirectory shows its text.
    std::string display() const;
    // The kind's name and its payload: BadTomlData(<reader error>).
    std::string debug() const;
};

// A record or the failure that kept it from being read.
template <typename T>
using ConfigFileResult = std::variant<T, ConfigFileError>;

// Reads a record's TOML text into the record, absorbing wrongly typed values; an error is a TOML
// syntax error (or a fault that the record's reader does not absorb).
template <typename T>
using RecordReader = Result<T> (*)(std::string_view toml_text);

// Opens and reads a file as UTF-8 text.
ConfigFileResult<std::string> read_config_text(const std::filesystem::path& path);

template <typename T>
ConfigFileResult<T> read_config_file(const std::filesystem::path& path, RecordReader<T> reader) {
    auto text = read_config_text(path);
    if (auto* error = std::get_if<ConfigFileError>(&text))
        return std::move(*error);
    Result<T> record = reader(std::get<std::string>(text));
    if (!record)
        return ConfigFileError{ConfigFileError::Kind::BadTomlData, record.error(), {}};
    return std::move(record).value();
}

// Logs a failed load unless the file is simply missing. A file that is there but cannot be read
// is moved aside by the first store that would replace it.
void report_load_failure(const std::filesystem::path& path, const ConfigFileError& error);

// The record of the suffix's file, or its defaults when the file is missing (silently) or cannot
// be read (logged as "Failed to load config '<path>': <error>").
template <typename T>
T load_config_file(std::string_view suffix, RecordReader<T> reader) {
    const std::filesystem::path path = config_file_path(suffix);
    auto record = read_config_file<T>(path, reader);
    if (auto* error = std::get_if<ConfigFileError>(&record)) {
        report_load_failure(path, *error);
        return T{};
    }
    return std::move(std::get<T>(record));
}

// Serialises the record and replaces the suffix's file with it. Failures are logged as
// "Failed to store <suffix> config: <error>" and not reported to the caller.
void write_config_file(std::string_view suffix, const TomlTable& record);

// Replaces the file at `path` with the record; the failure, if any, is returned, not logged.
std::optional<ConfigFileError> replace_config_file(const std::filesystem::path& path,
                                                   const TomlTable& record);

// While one is alive on a thread, the stores made on that thread leave their folders' syncs to
// its end, and each folder is synced once there: an operation that replaces several records in
// one folder pays one folder sync instead of one per record. Every rename is on disk when the
// outermost one ends. A nested one joins the outer one.
class FolderSyncBatch {
  public:
    FolderSyncBatch();
    ~FolderSyncBatch();
    FolderSyncBatch(const FolderSyncBatch&) = delete;
    FolderSyncBatch& operator=(const FolderSyncBatch&) = delete;

  private:
    bool outermost_;
    std::vector<std::filesystem::path> owed_;
};

// The suffixes of every record file kept in the configuration folder.
inline constexpr std::string_view RECORD_SUFFIXES[] = {"", "2", "_local", "_hwcodec"};

// Removes the temporary siblings of the record files (<name>.<pid>_<thread>_<time>) that a copy
// of the service left when it was killed during a store; those of this process and of every
// running copy of this program stay. Run at start, once the application name is fixed.
void remove_leftover_temporary_files();

// Counts the record files successfully replaced in this process (tests check that a setter that
// changes nothing writes nothing).
uint64_t config_file_write_count_for_tests();
// Called with the temporary file's path right after it is created, before anything is written.
void on_temporary_file_created_for_tests(std::function<void(const std::filesystem::path&)> hook);
// Called with the folder's path after each folder sync that follows a rename.
void on_folder_synced_for_tests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace qel_common::config
