// The idle service's memory, private and shared apart (/proc/<pid>/smaps_rollup), beside a
// program that links the same shared libraries and does nothing: most of an idle process's
// resident memory is library pages that every process mapping them shares, so the private part
// is the service's own figure.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/isolated_service.h"

namespace {

// The fields of smaps_rollup, in KiB.
std::map<std::string, long> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::map<std::string, long> fields;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        long value = 0;
        if (words >> key >> value && key.ends_with(':'))
            fields[key.substr(0, key.size() - 1)] = value;
    }
    return fields;
}

void report(benchmark::State& state, const std::string& prefix, pid_t pid) {
    auto m = memory_of(pid);
    state.counters[prefix + "_rss_kib"] = static_cast<double>(m["Rss"]);
    state.counters[prefix + "_private_kib"] =
        static_cast<double>(m["Private_Clean"] + m["Private_Dirty"]);
    state.counters[prefix + "_shared_kib"] =
        static_cast<double>(m["Shared_Clean"] + m["Shared_Dirty"]);
}

void BM_IdleMemory(benchmark::State& state) {
    korvel::testing::IsolatedService service;
    if (!service.connect()) {
        state.SkipWithError("the service did not start");
        return;
    }
    pid_t peer = -1;
    const char* argv[] = {KORVEL_IDLE_PEER, nullptr};
    if (::posix_spawn(&peer, KORVEL_IDLE_PEER, nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
        state.SkipWithError("the peer did not start");
        return;
    }
    // Both settle: the service's start-up threads end, the peer reaches its pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        report(state, "service", service.pid());
        report(state, "peer", peer);
    }
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
}
BENCHMARK(BM_IdleMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
