// A root client's round trip on the real service while another user floods it with connections
// that it refuses (16 processes, each connecting again as soon as its last connection was
// closed), beside the same round trip on the idle service in the same run: the p50 and p99 of
// each (idle_p50_us, idle_p99_us, flood_p50_us, flood_p99_us), the ratio of the medians, and the
// refusals per second during the flood. Needs root, to make the throwaway user.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testsupport/isolated_service.h"
#include "testsupport/refused_flood.h"
#include "testsupport/throwaway_user.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::RefusedFlood;
using korvel::testing::ThrowawayUser;

constexpr int kFloodProcesses = 16;
constexpr int kIdleRoundTrips = 2000;

double percentile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

// One round trip's time, or a negative value when it failed.
double round_trip(FrameClient& client) {
    const auto start = Clock::now();
    if (!korvel::testing::request(client, R"({"t":"NatType"})"))
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RootRoundTripDuringRefusedFlood(benchmark::State& state) {
    ThrowawayUser user;
    if (!user.available()) {
        state.SkipWithError(user.why_not().c_str());
        return;
    }
    IsolatedService service;
    FrameClient client = korvel::testing::connect_when_listening(service.socket_path());
    std::vector<double> idle, flooded;
    for (int i = 0; i < kIdleRoundTrips; ++i) {
        const double t = round_trip(client);
        if (t < 0) {
            state.SkipWithError("no reply on the idle service");
            return;
        }
        idle.push_back(t);
    }
    RefusedFlood flood(user, service.socket_path(), kFloodProcesses);
    // Until the flood is under way.
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (flood.refused() < 1000 && Clock::now() < limit) {
    }
    if (flood.refused() < 1000) {
        state.SkipWithError("the flood did not get under way");
        return;
    }
    const uint64_t refused_before = flood.refused();
    const auto start = Clock::now();
    for (auto _ : state) {
        const double t = round_trip(client);
        if (t < 0) {
            state.SkipWithError("no reply during the flood");
            return;
        }
        flooded.push_back(t);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t refused = flood.refused() - refused_before;
    flood.stop();
    state.counters["idle_p50_us"] = percentile(idle, 0.5) * 1e6;
    state.counters["idle_p99_us"] = percentile(idle, 0.99) * 1e6;
    state.counters["flood_p50_us"] = percentile(flooded, 0.5) * 1e6;
    state.counters["flood_p99_us"] = percentile(flooded, 0.99) * 1e6;
    state.counters["ratio"] = percentile(flooded, 0.5) / percentile(idle, 0.5);
    state.counters["refused_per_s"] = static_cast<double>(refused) / seconds;
    state.counters["flood_answered"] = static_cast<double>(flood.answered());
}

BENCHMARK(BM_RootRoundTripDuringRefusedFlood)->UseRealTime()->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
