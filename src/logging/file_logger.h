#pragma once
// The service's file logger. Records go to <folder>/<base>_rCURRENT.<suffix>, each written with
// one system call when it is logged (nothing is buffered, no flusher thread). A record whose local
// date differs from the date the current file was created on first rotates the file to
// <base>_r<%Y-%m-%d_%H-%M-%S>.<suffix>, stamped with the moment of the rotation; a current file
// left by an earlier process is moved aside the same way at start, never appended to. Only the
// newest rotated files are kept (31 by default).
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
    // False in a process that writes beside the running service (the hardware-codec check's
    // copy): the current file is the service's and stays open there, so this writer appends to it
    // and never moves, rotates or removes a file.
    bool owns_current = true;
};

class FileLogWriter {
  public:
    // Creates the folder, moves an earlier current file aside and opens a fresh one.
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
    qel_common::Result<void> open_current(LogTime now);
    std::filesystem::path rotated_path(const LocalTime& now) const;
    void rotate(LogTime now);
    void request_cleanup();
    void remove_old_files();

    FileLogConfig config_;
    mutable std::mutex mutex_;
    int fd_ = -1;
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
