/*
 * Swaps a recording logger in for the process-wide one and puts the old logger and level back on
 * destruction. Captures that overlap must therefore end in reverse order, or an outdated logger is
 * restored. The sink's mutex guards the records, because logging threads append while the test
 * reads.
 */
#include "testsupport/log_capture.h"

namespace korvel::testing {

using qel_common::log::Level;

class LogCapture::Sink : public qel_common::log::Logger {
  public:
    // Accepts everything, which leaves the filtering to the global maximum level.
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const qel_common::log::Record& r) override {
        std::lock_guard lock(mutex);
        // Copied into owned strings, so the entries outlive the log call.
        records.push_back(
            {r.level, std::string(r.target), std::string(r.file), r.line, std::string(r.message)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
};

LogCapture::LogCapture(Level max)
    : sink_(std::make_shared<Sink>()), previous_max_(qel_common::log::max_level()) {
    previous_ = qel_common::log::replace_logger(sink_);
    qel_common::log::set_max_level(max);
}

LogCapture::~LogCapture() {
    qel_common::log::replace_logger(previous_);
    qel_common::log::set_max_level(previous_max_);
}

std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard lock(sink_->mutex);
    // The copy is made under the lock, so callers can walk it while logging goes on.
    return sink_->records;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& r : records())
        out.push_back(r.message);
    return out;
}

size_t LogCapture::count(std::string_view text) const {
    size_t n = 0;
    // Adds one per matching record, however often the text occurs in it.
    for (const auto& r : records())
        n += r.message.find(text) != std::string::npos;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->records.clear();
}

}  // namespace korvel::testing
