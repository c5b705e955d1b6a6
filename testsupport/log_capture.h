#pragma once
// Captures log records for the life of the object, so a test can assert on the exact lines a
// module writes. Restores the previous logger and maximum level afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel_common/src/log.h"

namespace korvel::testing {

struct CapturedRecord {
    qel_common::log::Level level;
    std::string target;
    std::string file;
    uint32_t line;
    std::string message;
};

class LogCapture {
  public:
    explicit LogCapture(qel_common::log::Level max = qel_common::log::Level::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    std::vector<std::string> messages() const;
    // Number of records whose message contains the text.
    size_t count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }
    void clear();

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<qel_common::log::Logger> previous_;
    qel_common::log::Level previous_max_;
};

}  // namespace korvel::testing
