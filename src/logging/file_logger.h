#pragma once
// The service's file logger. Records go to <folder>/<base>_rCURRENT.<suffix>, each written with
// one system call when it is logged (nothing is buffered, no flusher thread). A record whose local
// date differs from the date the current file was created on first rotates the file to
// <base>_r<%Y-%m-%d_%H-%M-%S>.<suffix>, stamped with the moment of the rotation; a current file
// with records in it, left by an earlier process, is moved aside the same way at start, never
// appended to. Only the newest rotated files are kept (31 by default).
//
// Several processes may write into one folder (a second copy started beside the service, the
// hardware-codec check's copy). Only the holder of the current file moves a file aside, rotates
// or prunes: the process that holds an exclusive flock on it, decided when the writer opens, so
// the kernel drops the role with the process however it ends. Any other writer appends to the
// file of that name and never renames or removes anything; when the holder has moved the file it
// had open, it follows the name to the new one, so its lines stay in the current file.
//
// Old files are deleted on a clean-up thread while the logger handle lives, and inline after each
// rotation once it is gone. The clock is injectable so that tests can cross midnight.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qel_common/src/log.h"
#include "qel_common/src/result.h"
#include "src/logging/log_spec.h"
#include "src/logging/record_line.h"

namespace libkorvel::logging {

using LogClock = std::function<LogTime()>;

struct FileLogConfig {
    std::filesystem::path folder;
    std::string base_name;
    std::string suffix = "log";
    size_t keep_rotated = 31;
    LogClock clock;  // the system clock when empty
};

class FileLogWriter {
  public:
    // Creates the folder and opens the current file. The holder moves a current file with records
    // in it aside first and starts a fresh one; another writer appends to the holder's.
    static qel_common::Result<std::shared_ptr<FileLogWriter>> open(FileLogConfig config);
    ~FileLogWriter();
    FileLogWriter(const FileLogWriter&) = delete;
    FileLogWriter& operator=(const FileLogWriter&) = delete;

    void write(const qel_common::log::Record& record);
    void flush();

    std::filesystem::path current_path() const;

    // The clean-up thread; started with the logger, stopped and joined by shutdown().
    void start_cleanup_thread();
    void shutdown();

  private:
    explicit FileLogWriter(FileLogConfig config);
    // Opens the file of the current name and takes the holder's lock on it when it is free. At
    // start a holder first moves a file with records in it aside.
    qel_common::Result<void> open_current(LogTime now, bool at_start);
    void adopt(int fd, bool holder, LogTime now);
    void start_day(LogTime now);
    bool current_name_is_open_file() const;
    std::filesystem::path rotated_path(const LocalTime& now) const;
    void rotate(LogTime now);
    void request_cleanup();
    void remove_old_files();

    FileLogConfig config_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool holder_ = false;
    int created_year_ = 0;
    int created_day_ = 0;

    std::mutex cleanup_mutex_;
    std::condition_variable cleanup_wakeup_;
    std::thread cleanup_thread_;
    bool cleanup_thread_running_ = false;
    bool cleanup_requested_ = false;
    bool cleanup_stop_ = false;
};

// The installed logger: the filter in front of the file writer.
class FileLogger : public qel_common::log::Logger {
  public:
    FileLogger(LogSpec spec, std::shared_ptr<FileLogWriter> writer);
    bool enabled(qel_common::log::Level level, std::string_view target) const override;
    void log(const qel_common::log::Record& record) override;
    void flush() override;

  private:
    LogSpec spec_;
    std::shared_ptr<FileLogWriter> writer_;
};

// What starting the logger returns; dropping it flushes the file and stops the clean-up thread.
// The installed logger keeps writing afterwards.
class LoggerHandle {
  public:
    explicit LoggerHandle(std::shared_ptr<FileLogWriter> writer);
    ~LoggerHandle();
    LoggerHandle(LoggerHandle&& other) noexcept = default;
    LoggerHandle& operator=(LoggerHandle&&) = delete;
    LoggerHandle(const LoggerHandle&) = delete;

  private:
    std::shared_ptr<FileLogWriter> writer_;
};

}  // namespace libkorvel::logging
