#pragma once
// The latency test of the configured rendezvous servers.

namespace libkorvel::common {

// The body of the thread that one test request starts: measures every configured server and lets
// the configuration keep the fastest.
void latency_test_thread();

// Starts one detached thread running the latency test and returns at once.
void start_latency_test_thread();

}  // namespace libkorvel::common
