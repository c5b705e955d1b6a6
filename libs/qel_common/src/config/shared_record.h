#pragma once
// A process-wide configuration record behind a reader-writer lock, with the two ways the store
// touches it: read under the read lock, or change under the write lock and store the record
// before the lock is released, but only when the change reports that something changed.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qel_common::config {

template <typename T>
struct SharedRecord {
    std::shared_mutex mutex;
    T record;
    // Counts the changes of the record, under the write lock, so that a reader can tell that
    // what it derived from the record earlier still holds.
    uint64_t changes = 0;
};

template <typename T, typename F>
auto read_record(SharedRecord<T>& shared, F&& read) {
    std::shared_lock lock(shared.mutex);
    return std::forward<F>(read)(std::as_const(shared.record));
}

template <typename T, typename F, typename Store>
bool change_record(SharedRecord<T>& shared, F&& change, Store store) {
    std::unique_lock lock(shared.mutex);
    if (!std::forward<F>(change)(shared.record))
        return false;
    ++shared.changes;
    store(shared.record);
    return true;
}

template <typename T>
uint64_t change_count(SharedRecord<T>& shared) {
    std::shared_lock lock(shared.mutex);
    return shared.changes;
}

// A copy of the record with the count of changes it reflects.
template <typename T>
std::pair<T, uint64_t> snapshot_with_changes(SharedRecord<T>& shared) {
    std::shared_lock lock(shared.mutex);
    return {shared.record, shared.changes};
}

}  // namespace qel_common::config
