// The verifying TLS client configuration that every wss:// or HTTPS-proxy set-up builds, beside
// its peer in the same run: an OpenSSL context that loads the same system roots file the usual
// way (SSL_CTX_load_verify_locations), which is what the platform stand-in does.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <cstdlib>

#include "qel_common/src/verifier/client_tls_config.h"

namespace {

const char* roots_file() {
    const char* env = std::getenv("SSL_CERT_FILE");
    return env && *env ? env : "/etc/ssl/certs/ca-certificates.crt";
}

void BM_ClientTlsConfigVerifying(benchmark::State& state) {
    for (auto _ : state) {
        auto config = qel_common::verifier::client_tls_config(false);
        if (!config.ok())
            state.SkipWithError("no configuration");
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ClientTlsConfigVerifying)->Unit(benchmark::kMillisecond);

void BM_PeerOpenSslContextWithSystemRoots(benchmark::State& state) {
    for (auto _ : state) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (SSL_CTX_load_verify_locations(context, roots_file(), nullptr) != 1)
            state.SkipWithError("cannot load the system roots");
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        benchmark::DoNotOptimize(context);
        SSL_CTX_free(context);
    }
}
BENCHMARK(BM_PeerOpenSslContextWithSystemRoots)->Unit(benchmark::kMillisecond);

void BM_ClientTlsConfigAcceptingInvalid(benchmark::State& state) {
    for (auto _ : state) {
        auto config = qel_common::verifier::client_tls_config(true);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ClientTlsConfigAcceptingInvalid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
