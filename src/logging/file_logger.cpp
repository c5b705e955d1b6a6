#include "src/logging/file_logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace libkorvel::logging {

namespace fs = std::filesystem;
using qel_common::Error;
using qel_common::Result;

namespace {

constexpr std::string_view kCurrentMarker = "_rCURRENT";

// Because lstat does not follow links, a dangling symbolic link also counts as a taken name.
bool exists_no_follow(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// "%Y-%m-%d_%H-%M-%S": 19 characters, digits where the pattern has them.
bool is_timestamp(std::string_view text) {
    // A 0 stands for any digit, other characters for themselves. Only the shape is checked, so
    // 2024-99-99_99-99-99 passes.
    constexpr std::string_view pattern = "0000-00-00_00-00-00";
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '0' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

// The open file's status while the path still names that file; none once the name is another
// file's or gone.
std::optional<struct stat> status_while_named(int fd, const fs::path& path) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return std::nullopt;
    return opened;
}

// Whether this descriptor now holds the file's exclusive lock. A file system without locks has
// no other holder to defer to, so only a lock held elsewhere makes this writer an appender.
bool take_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EINTR)
            return errno != EWOULDBLOCK;
    }
}

int open_appending(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

struct RotatedFile {
    std::string timestamp;
    unsigned long counter;  // 0 for the first file of that second
    fs::path path;
};

}  // namespace

FileLogWriter::FileLogWriter(FileLogConfig config) : config_(std::move(config)) {
    if (!config_.clock)
        config_.clock = [] { return std::chrono::system_clock::now(); };
}

// The thread uses this object's members, so it is joined before they go.
FileLogWriter::~FileLogWriter() {
    shutdown();
    if (fd_ >= 0)
        ::close(fd_);
}

Result<std::shared_ptr<FileLogWriter>> FileLogWriter::open(FileLogConfig config) {
    std::shared_ptr<FileLogWriter> writer(new FileLogWriter(std::move(config)));
    std::error_code ec;
    fs::create_directories(writer->config_.folder, ec);
    if (ec)
        return Error(qel_common::error_kind_from_errno(ec.value()), ec.message(), ec.value());
    if (auto opened = writer->open_current(writer->config_.clock(), true); !opened)
        return std::move(opened).error();
    return writer;
}

fs::path FileLogWriter::current_path() const {
    return config_.folder /
           fmt::format("{}{}.{}", config_.base_name, kCurrentMarker, config_.suffix);
}

fs::path FileLogWriter::rotated_path(const LocalTime& now) const {
    const std::tm& t = now.fields;
    // std::tm counts years from 1900 and months from 0: 124 and 0 give 2024-01.
    const std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.tm_year + 1900,
                                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    fs::path path =
        config_.folder / fmt::format("{}_r{}.{}", config_.base_name, stamp, config_.suffix);
    // Two rotations within one second: number the later ones.
    for (unsigned long n = 1; exists_no_follow(path); ++n) {
        path = config_.folder /
               fmt::format("{}_r{}_{}.{}", config_.base_name, stamp, n, config_.suffix);
    }
    return path;
}

Result<void> FileLogWriter::open_current(LogTime now, bool at_start) {
    const fs::path path = current_path();
    bool moved_aside = false;
    // The holder may rename the file between this open and the lock; then the lock is on its old
    // file and the name is tried again.
    constexpr int kRounds = 8;
    for (int round = 1;; ++round) {
        const int fd = open_appending(path);
        if (fd < 0)
            return Error::last_os_error();
        if (!take_lock(fd)) {
            adopt(fd, false, now);
            return qel_common::ok_result();
        }
        const auto opened = status_while_named(fd, path);
        if (!opened) {
            if (round < kRounds) {
                ::close(fd);
                continue;
            }
            adopt(fd, false, now);  // it follows the name before its first record
            return qel_common::ok_result();
        }
        if (at_start && !moved_aside && opened->st_size > 0) {
            // An earlier process's file is kept as a rotated file, not appended to.
            const fs::path aside = rotated_path(to_local_time(now));
            if (::rename(path.c_str(), aside.c_str()) != 0) {
                Error error = Error::last_os_error();
                ::close(fd);
                return error;
            }
            ::close(fd);
            moved_aside = true;
            remove_old_files();
            continue;
        }
        adopt(fd, true, now);
        return qel_common::ok_result();
    }
}

void FileLogWriter::adopt(int fd, bool holder, LogTime now) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    holder_ = holder;
    start_day(now);
}

void FileLogWriter::start_day(LogTime now) {
    const LocalTime local = to_local_time(now);
    created_year_ = local.fields.tm_year;
    created_day_ = local.fields.tm_yday;
}

bool FileLogWriter::current_name_is_open_file() const {
    return status_while_named(fd_, current_path()).has_value();
}

void FileLogWriter::rotate(LogTime now) {
    const fs::path current = current_path();
    const fs::path rotated = rotated_path(to_local_time(now));
    // Renamed while this writer still holds the lock, so that a copy starting meanwhile cannot
    // take the old file for one left by an earlier run.
    const bool moved = ::rename(current.c_str(), rotated.c_str()) == 0;
    if (moved)
        request_cleanup();
    if (!moved && current_name_is_open_file()) {
        // Nothing moved: the same file serves another day.
        start_day(now);
        return;
    }
    // Should the new file not open, records go on into the one this writer has, and the next
    // record tries again.
    (void)open_current(now, false);
}

void FileLogWriter::write(const qel_common::log::Record& record) {
    std::lock_guard lock(mutex_);
    const LogTime now = config_.clock();
    const LocalTime local = to_local_time(now);
    if (holder_) {
        if (local.fields.tm_year != created_year_ || local.fields.tm_yday != created_day_)
            rotate(now);
    } else if (!current_name_is_open_file()) {
        // The holder has moved the file this writer had open: its lines belong in the new one.
        // An appender stays one, so it never takes the lock here.
        if (const int fd = open_appending(current_path()); fd >= 0)
            adopt(fd, false, now);
    }
    const std::string line = format_record_line(record, local);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a full disk loses the record, not the service
        done += static_cast<size_t>(n);
    }
}

void FileLogWriter::flush() {
    // Records are written through at once; there is nothing buffered in the process.
}

void FileLogWriter::start_cleanup_thread() {
    std::lock_guard lock(cleanup_mutex_);
    if (cleanup_thread_running_)
        return;
    cleanup_thread_running_ = true;
    // Cleared so that a thread can be started again after a shutdown().
    cleanup_stop_ = false;
    cleanup_thread_ = std::thread([this] {
        std::unique_lock guard(cleanup_mutex_);
        for (;;) {
            // The condition is tested before sleeping, so a request made before the thread got
            // here is not lost.
            cleanup_wakeup_.wait(guard, [this] { return cleanup_stop_ || cleanup_requested_; });
            if (cleanup_requested_) {
                cleanup_requested_ = false;
                // Unlocked while deleting, so that a rotation posting a request does not wait for
                // the folder scan.
                guard.unlock();
                remove_old_files();
                guard.lock();
            }
            // Tested after the request, so one already pending at shutdown is still served.
            if (cleanup_stop_)
                return;
        }
    });
}

// May be called repeatedly: the first call clears the running flag and takes the thread handle
// under the lock, and later ones return early. The join happens outside the lock, because the
// thread needs cleanup_mutex_ to wake up and end.
void FileLogWriter::shutdown() {
    flush();
    std::thread thread;
    {
        std::lock_guard lock(cleanup_mutex_);
        if (!cleanup_thread_running_)
            return;
        cleanup_stop_ = true;
        cleanup_thread_running_ = false;
        thread = std::move(cleanup_thread_);
    }
    cleanup_wakeup_.notify_all();
    thread.join();
}

// Several requests made before the thread wakes merge into one flag, which is enough because each
// pass scans the whole folder.
void FileLogWriter::request_cleanup() {
    {
        std::lock_guard lock(cleanup_mutex_);
        if (cleanup_thread_running_) {
            cleanup_requested_ = true;
            cleanup_wakeup_.notify_all();
            return;
        }
    }
    remove_old_files();
}

void FileLogWriter::remove_old_files() {
    const std::string prefix = config_.base_name + "_r";
    const std::string suffix = "." + config_.suffix;
    std::vector<RotatedFile> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config_.folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The length test keeps the prefix and the suffix from overlapping, so the subtraction
        // below cannot wrap around.
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix)) {
            continue;
        }
        std::string_view middle(name);
        middle = middle.substr(prefix.size(), middle.size() - prefix.size() - suffix.size());
        RotatedFile file{std::string(middle.substr(0, 19)), 0, entry.path()};
        // This also spares the current file, whose middle part is "CURRENT".
        if (!is_timestamp(file.timestamp))
            continue;
        if (middle.size() > 19) {
            // "2024-05-01_00-00-00_2" gives counter 2. More than nine digits are refused, so
            // std::stoul cannot overflow.
            const std::string_view number = middle.substr(20);
            if (middle[19] != '_' || number.empty() ||
                !std::all_of(number.begin(), number.end(),
                             [](char c) { return c >= '0' && c <= '9'; }) ||
                number.size() > 9) {
                continue;
            }
            file.counter = std::stoul(std::string(number));
        }
        files.push_back(std::move(file));
    }
    if (files.size() <= config_.keep_rotated)
        return;
    // Newest first. The fixed-width stamps sort correctly as text, but the counter must be
    // compared as a number, or 10 would come before 9.
    std::sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) {
        return std::tie(a.timestamp, a.counter) > std::tie(b.timestamp, b.counter);
    });
    // With 33 files and 31 to keep, indices 31 and 32 are deleted.
    for (size_t i = config_.keep_rotated; i < files.size(); ++i) {
        fs::remove(files[i].path, ec);
    }
}

FileLogger::FileLogger(LogSpec spec, std::shared_ptr<FileLogWriter> writer)
    : spec_(std::move(spec)), writer_(std::move(writer)) {}

bool FileLogger::enabled(qel_common::log::Level level, std::string_view target) const {
    return spec_.enabled(level, target);
}

void FileLogger::log(const qel_common::log::Record& record) {
    // The level is tested before the message, so the regular expression runs only for records
    // whose level passes.
    if (!spec_.enabled(record.level, record.target) || !spec_.message_passes(record.message)) {
        return;
    }
    writer_->write(record);
}

void FileLogger::flush() {
    writer_->flush();
}

LoggerHandle::LoggerHandle(std::shared_ptr<FileLogWriter> writer) : writer_(std::move(writer)) {}

LoggerHandle::~LoggerHandle() {
    // A moved-from handle holds no writer and must stop nothing.
    if (writer_)
        writer_->shutdown();
}

}  // namespace libkorvel::logging
