// The memory benchmark's peer: a program that links the shared libraries the service links,
// touches each once (so that none is dropped or left unmapped) and then waits, idle, to be
// measured and killed.
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <sodium.h>
#include <unicode/uversion.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdio>

int main() {
    UVersionInfo icu{};
    u_getVersion(icu);
    const bool ready = sodium_init() >= 0 && OPENSSL_init_ssl(0, nullptr) == 1 &&
                       RE2::FullMatch("idle", "i.*") && toml::parse("a = 1")["a"].value_or(0) == 1;
    std::puts(fmt::format("{}", ready ? "idle" : "failed").c_str());
    std::fflush(stdout);
    for (;;)
        ::pause();
}
