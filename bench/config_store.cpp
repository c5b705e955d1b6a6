// The option store and lookup, each beside its baseline:
// - store_option of a changing value (the whole Config2 file rewritten through a temporary file
//   that is fsynced, renamed over the record and followed by an fsync of the folder) beside a
//   plain write+rename of the same bytes, beside the same with the file's fsync, and beside the
//   whole durable write the store does (with the folder's fsync), its fair peer;
// - option_value through the override, stored and default layers (each read-locked, the value
//   copied) beside a std::unordered_map lookup that copies the value.
// The records live in a temporary home folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_common/src/config/config2.h"
#include "qel_common/src/config/config_paths.h"
#include "qel_common/src/config/options.h"
#include "testsupport/temp_home.h"

namespace {

using namespace qel_common::config;

constexpr int kStoredOptions = 64;

// Created before any record is touched; removed at exit.
korvel::testing::TempHome& home() {
    static korvel::testing::TempHome value;
    return value;
}

std::string key_of(int i) {
    return "option-key-number-" + std::to_string(i);
}

void fill_layers() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)home();
        {
            std::unique_lock lock(default_settings_map().mutex);
            for (int i = 0; i < 16; ++i)
                default_settings_map().map["default-" + key_of(i)] = "D";
        }
        {
            std::unique_lock lock(override_settings_map().mutex);
            for (int i = 0; i < 16; ++i)
                override_settings_map().map["override-" + key_of(i)] = "O";
        }
        OptionMap stored;
        for (int i = 0; i < kStoredOptions; ++i)
            stored[key_of(i)] = "value-" + std::to_string(i);
        replace_stored_options(stored);
    });
}

void BM_StoreOption(benchmark::State& state) {
    fill_layers();
    uint64_t i = 0;
    for (auto _ : state)
        store_option("bench-counter", std::to_string(++i));
    state.SetItemsProcessed(state.iterations());
}

// The bytes that store_option writes, for the baselines.
std::string record_bytes() {
    fill_layers();
    const Config2 record = with_config2([](const Config2& c) { return c; });
    return write_toml(config2_toml(record)).value();
}

// The file's fsync when `sync`, and the folder's after the rename when `sync_folder` (what makes
// the rename itself last, as the store does).
void write_and_rename(benchmark::State& state, bool sync, bool sync_folder = false) {
    const std::string bytes = record_bytes();
    const std::string target = (home().path() / "baseline.toml").string();
    const std::string temporary = target + ".tmp";
    for (auto _ : state) {
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            state.SkipWithError("write failed");
            break;
        }
        if (sync)
            fsync(fd);
        close(fd);
        rename(temporary.c_str(), target.c_str());
        if (sync_folder) {
            const int folder = open(home().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            fsync(folder);
            close(folder);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_WriteRenameBaseline(benchmark::State& state) {
    write_and_rename(state, false);
}
void BM_WriteFsyncRenameBaseline(benchmark::State& state) {
    write_and_rename(state, true);
}
void BM_DurableWriteBaseline(benchmark::State& state) {
    write_and_rename(state, true, true);
}

const std::vector<std::string>& lookup_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kStoredOptions; ++i)
            out.push_back(key_of(i));
        return out;
    }();
    return keys;
}

void BM_OptionValue(benchmark::State& state) {
    fill_layers();
    const auto& keys = lookup_keys();
    int i = 0;
    for (auto _ : state) {
        std::string value = option_value(keys[i]);
        benchmark::DoNotOptimize(value);
        i = (i + 1) % kStoredOptions;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapBaseline(benchmark::State& state) {
    std::unordered_map<std::string, std::string> map;
    for (int i = 0; i < kStoredOptions; ++i)
        map[key_of(i)] = "value-" + std::to_string(i);
    const auto& keys = lookup_keys();
    int i = 0;
    for (auto _ : state) {
        const auto it = map.find(keys[i]);
        std::string value = it == map.end() ? std::string() : it->second;
        benchmark::DoNotOptimize(value);
        i = (i + 1) % kStoredOptions;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreOption)->UseRealTime();
BENCHMARK(BM_WriteRenameBaseline)->UseRealTime();
BENCHMARK(BM_WriteFsyncRenameBaseline)->UseRealTime();
BENCHMARK(BM_DurableWriteBaseline)->UseRealTime();
BENCHMARK(BM_OptionValue);
BENCHMARK(BM_UnorderedMapBaseline);

}  // namespace

BENCHMARK_MAIN();
