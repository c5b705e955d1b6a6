/*
 * Implements reference-counted objects as handles around shared, immutable data blocks, plus one
 * main run loop that holds sources by mode. A port is wrapped in a source, and the source is added
 * to the loop; each step keeps the one before it alive, so a port's release callback runs only
 * after the last handle, source and loop entry are gone. Constructors and destructors of the data
 * blocks keep the live counts that tests compare. The loop's list is shared by threads and guarded
 * by its own mutex.
 */
#include "osapi/src/corefoundation/corefoundation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "osapi/src/clock/clock.h"

namespace osapi::corefoundation {

namespace {

std::atomic<std::int64_t> live_uuids{0};
std::atomic<std::int64_t> live_strings{0};
std::atomic<std::int64_t> live_ports{0};
std::atomic<std::int64_t> live_sources{0};

}  // namespace

// Copying is forbidden so that each block is counted up once and down once. Copies of a handle
// share the block and do not change the live count.
struct Uuid::Data {
    explicit Data(const std::array<std::uint8_t, 16>& b) : bytes(b) { live_uuids.fetch_add(1); }
    ~Data() { live_uuids.fetch_sub(1); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    std::array<std::uint8_t, 16> bytes;
};

struct String::Data {
    explicit Data(std::string t) : text(std::move(t)) { live_strings.fetch_add(1); }
    ~Data() { live_strings.fetch_sub(1); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    std::string text;
};

struct MachPort::Data {
    Data(std::uint64_t i, std::function<void(std::uint64_t)> r) : id(i), on_release(std::move(r)) {
        live_ports.fetch_add(1);
    }
    ~Data() {
        // Runs once, when the last reference goes away, and on whichever thread drops it. An empty
        // function is skipped because calling it would throw. The port still counts as live during
        // the callback.
        if (on_release)
            on_release(id);
        live_ports.fetch_sub(1);
    }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    std::uint64_t id;
    std::function<void(std::uint64_t)> on_release;
};

// Holds the port's data, so dropping all `MachPort` handles does not release a port whose source
// is still in use.
struct RunLoopSource::Data {
    explicit Data(std::shared_ptr<const MachPort::Data> p) : port(std::move(p)) {
        live_sources.fetch_add(1);
    }
    ~Data() { live_sources.fetch_sub(1); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    std::shared_ptr<const MachPort::Data> port;
};

// The one place that wraps data blocks into handles and unwraps them, so the free functions below
// need no access to the handles' internals.
struct ObjectAccess {
    static Uuid uuid(std::shared_ptr<const Uuid::Data> data) {
        Uuid u;
        u.data_ = std::move(data);
        return u;
    }
    static const Uuid::Data* data(const Uuid& u) { return u.data_.get(); }
    static String string(std::string text) {
        String s;
        s.data_ = std::make_shared<const String::Data>(std::move(text));
        return s;
    }
    static const String::Data* data(const String& s) { return s.data_.get(); }
    static MachPort port(std::uint64_t id, std::function<void(std::uint64_t)> on_release) {
        MachPort p;
        p.data_ = std::make_shared<const MachPort::Data>(id, std::move(on_release));
        return p;
    }
    static const MachPort::Data* data(const MachPort& p) { return p.data_.get(); }
    static RunLoopSource source(const MachPort& port) {
        RunLoopSource s;
        s.data_ = std::make_shared<const RunLoopSource::Data>(port.data_);
        return s;
    }
    // Returns shared ownership instead of a raw pointer like the other overloads, because the run
    // loop stores the result.
    static std::shared_ptr<const RunLoopSource::Data> data(const RunLoopSource& s) {
        return s.data_;
    }
};

namespace {

// An entry is identified by source and mode together; one source may be listed once for each mode.
struct ScheduledSource {
    std::shared_ptr<const RunLoopSource::Data> source;
    RunLoopMode mode;
};

struct MainRunLoop {
    std::mutex mutex;
    std::vector<ScheduledSource> sources;
};

MainRunLoop& main_loop() {
    static MainRunLoop loop;
    return loop;
}

}  // namespace

AbsoluteTime absolute_time_get_current() {
    const auto since_epoch = clock::wall_now().time_since_epoch();
    // Moves the origin from 1970 to that of absolute time by subtracting the constant. It reads
    // the wall clock that tests can stop, so a faked time shows here too.
    return std::chrono::duration<double>(since_epoch).count() - kAbsoluteTimeIntervalSince1970;
}

const std::array<std::uint8_t, 16>& Uuid::bytes() const {
    // Requires a non-null UUID; there is no check here, unlike in the string conversion below.
    return data_->bytes;
}

Uuid uuid_create_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
    return ObjectAccess::uuid(std::make_shared<const Uuid::Data>(bytes));
}

String uuid_create_string(const Uuid& uuid) {
    const Uuid::Data* data = ObjectAccess::data(uuid);
    if (data == nullptr)
        return {};
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < data->bytes.size(); ++i) {
        // A dash goes before bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12: 32 digits
        // and 4 dashes fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        // High half first: the byte 0x3F gives "3" and then "F".
        text.push_back(digits[data->bytes[i] >> 4]);
        text.push_back(digits[data->bytes[i] & 0xF]);
    }
    return ObjectAccess::string(std::move(text));
}

String string_create_with_text(const std::string& text) {
    return ObjectAccess::string(text);
}

bool string_get_cstring(const String& string, char* buffer, std::size_t capacity,
                        StringEncoding encoding) {
    const String::Data* data = ObjectAccess::data(string);
    if (data == nullptr || buffer == nullptr || encoding != StringEncoding::Utf8)
        return false;
    // The terminator needs room as well: a text of 5 bytes fits a capacity of 6 but not 5. On
    // failure the buffer is left untouched; the text is never cut short.
    if (data->text.size() + 1 > capacity)
        return false;
    std::memcpy(buffer, data->text.data(), data->text.size());
    buffer[data->text.size()] = '\0';
    return true;
}

std::uint64_t MachPort::id() const {
    // A null port reports 0, so 0 does not distinguish it from a port created with that ID.
    return data_ ? data_->id : 0;
}

MachPort mach_port_create_for_owner(std::uint64_t id,
                                    std::function<void(std::uint64_t)> on_release) {
    return ObjectAccess::port(id, std::move(on_release));
}

// The order argument is ignored. Each call makes a distinct source, even for the same port.
RunLoopSource mach_port_create_run_loop_source(const MachPort& port, std::int64_t) {
    if (!port)
        return {};
    return ObjectAccess::source(port);
}

RunLoop run_loop_get_main() {
    RunLoop loop;
    loop.main_ = true;
    return loop;
}

void run_loop_add_source(const RunLoop& loop, const RunLoopSource& source, RunLoopMode mode) {
    if (!loop || !source)
        return;
    MainRunLoop& main = main_loop();
    std::lock_guard lock(main.mutex);
    auto data = ObjectAccess::data(source);
    // Adding the same source twice in one mode has no effect, so a single removal is enough.
    // Sources are compared by identity: two made from one port count as different.
    for (const ScheduledSource& s : main.sources)
        if (s.source == data && s.mode == mode)
            return;
    main.sources.push_back({std::move(data), mode});
}

void run_loop_remove_source(const RunLoop& loop, const RunLoopSource& source, RunLoopMode mode) {
    if (!loop || !source)
        return;
    // Declared before the lock, so it is destroyed after the mutex is free. Dropping the last
    // reference can run a port's release callback, and one that came back to the run loop would
    // block on a mutex its own thread holds.
    std::vector<ScheduledSource> removed;  // released after the lock
    MainRunLoop& main = main_loop();
    std::lock_guard lock(main.mutex);
    auto data = ObjectAccess::data(source);
    // Moves the matching entry to the end while the others keep their order; if nothing matches,
    // the tail is empty and the list stays as it was.
    auto it = std::stable_partition(
        main.sources.begin(), main.sources.end(),
        [&](const ScheduledSource& s) { return !(s.source == data && s.mode == mode); });
    // Moving the entries out first leaves only empty pointers for the erase, so no object is
    // released under the lock.
    removed.assign(std::make_move_iterator(it), std::make_move_iterator(main.sources.end()));
    main.sources.erase(it, main.sources.end());
}

bool main_run_loop_has_port_source(std::uint64_t port_id, RunLoopMode mode) {
    MainRunLoop& main = main_loop();
    std::lock_guard lock(main.mutex);
    // Matches by port ID, not by source identity, so any source made from that port counts.
    return std::any_of(main.sources.begin(), main.sources.end(), [&](const ScheduledSource& s) {
        return s.mode == mode && s.source->port && s.source->port->id == port_id;
    });
}

LiveObjects live_objects_for_tests() {
    // The four counters are read one after another, so the result is a consistent picture only
    // while no other thread creates or drops objects.
    return {live_uuids.load(), live_strings.load(), live_ports.load(), live_sources.load()};
}

std::size_t main_run_loop_source_count_for_tests() {
    MainRunLoop& main = main_loop();
    std::lock_guard lock(main.mutex);
    return main.sources.size();
}

void reset_main_run_loop_for_tests() {
    std::vector<ScheduledSource> removed;
    MainRunLoop& main = main_loop();
    std::lock_guard lock(main.mutex);
    // Swapping empties the list under the lock and leaves the releases to `removed`, which is
    // destroyed after the unlock for the same reason as in the removal above.
    removed.swap(main.sources);
}

}  // namespace osapi::corefoundation
