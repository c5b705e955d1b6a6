#pragma once
// CoreFoundation: UUID objects and their text form, strings converted into a caller's buffer,
// the absolute time, and the main run loop with its sources. Objects are shared,
// reference-counted handles as on the platform: copying a handle retains, dropping it releases,
// and a null handle stands for a call that failed.
//
// The stand-in counts the objects alive so that tests can prove every path releases what it
// made, and keeps the main run loop's sources in memory so that other stand-ins (event taps) can
// ask whether a source is scheduled there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace osapi::corefoundation {

// Seconds since 2001-01-01 00:00:00 UTC.
using AbsoluteTime = double;

// Seconds between the Unix epoch and the reference date of AbsoluteTime.
inline constexpr double kAbsoluteTimeIntervalSince1970 = 978307200.0;

// The wall clock of osapi/src/clock on the absolute-time scale, so a fake clock moves it too.
AbsoluteTime absolute_time_get_current();

class Uuid {
  public:
    Uuid() = default;
    explicit operator bool() const { return data_ != nullptr; }
    const std::array<std::uint8_t, 16>& bytes() const;

    struct Data;

  private:
    friend struct ObjectAccess;
    std::shared_ptr<const Data> data_;
};

class String {
  public:
    String() = default;
    explicit operator bool() const { return data_ != nullptr; }

    struct Data;

  private:
    friend struct ObjectAccess;
    std::shared_ptr<const Data> data_;
};

enum class StringEncoding : std::uint32_t { Utf8 = 0x08000100 };

Uuid uuid_create_from_bytes(const std::array<std::uint8_t, 16>& bytes);
// The text form: 36 characters, upper-case hexadecimal digits in groups 8-4-4-4-12.
String uuid_create_string(const Uuid& uuid);
String string_create_with_text(const std::string& text);
// Writes the text and a terminating zero into the buffer; false (buffer contents unspecified)
// when the text does not fit in `capacity` bytes with its zero, or the string is null.
bool string_get_cstring(const String& string, char* buffer, std::size_t capacity,
                        StringEncoding encoding);

// A mach port that another framework (an event tap) stands behind. The stand-in knows it only by
// a number that the owner gives it.
class MachPort {
  public:
    MachPort() = default;
    explicit operator bool() const { return data_ != nullptr; }
    // The number the owner gave at creation; 0 for a null port.
    std::uint64_t id() const;

    struct Data;

  private:
    friend struct ObjectAccess;
    std::shared_ptr<const Data> data_;
};

// For the stand-ins of other frameworks: a new port under the owner's number; `on_release` runs
// with the number when the last reference goes.
MachPort mach_port_create_for_owner(std::uint64_t id,
                                    std::function<void(std::uint64_t)> on_release = {});

class RunLoopSource {
  public:
    RunLoopSource() = default;
    explicit operator bool() const { return data_ != nullptr; }
    friend bool operator==(const RunLoopSource&, const RunLoopSource&) = default;

    struct Data;

  private:
    friend struct ObjectAccess;
    std::shared_ptr<const Data> data_;
};

// A source that delivers the port's messages; it keeps the port alive while it lives.
RunLoopSource mach_port_create_run_loop_source(const MachPort& port, std::int64_t order);

enum class RunLoopMode { Default, Common };

class RunLoop {
  public:
    RunLoop() = default;
    explicit operator bool() const { return main_; }

  private:
    friend RunLoop run_loop_get_main();
    bool main_ = false;
};

RunLoop run_loop_get_main();
// The run loop keeps a reference to each source added to it until the source is removed.
void run_loop_add_source(const RunLoop& loop, const RunLoopSource& source, RunLoopMode mode);
void run_loop_remove_source(const RunLoop& loop, const RunLoopSource& source, RunLoopMode mode);

// Whether a source of the port is scheduled in the main run loop in the mode; event taps deliver
// only then.
bool main_run_loop_has_port_source(std::uint64_t port_id, RunLoopMode mode);

// --- Test hooks ----------------------------------------------------------------------------

struct LiveObjects {
    std::int64_t uuids = 0;
    std::int64_t strings = 0;
    std::int64_t mach_ports = 0;
    std::int64_t run_loop_sources = 0;
    friend bool operator==(const LiveObjects&, const LiveObjects&) = default;
};
LiveObjects live_objects_for_tests();

// Sources scheduled in the main run loop, in any mode.
std::size_t main_run_loop_source_count_for_tests();

// Drops every source from the main run loop.
void reset_main_run_loop_for_tests();

}  // namespace osapi::corefoundation
