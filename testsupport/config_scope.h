#pragma once
// The configuration store as a fresh installation sees it, for one test: a temporary home, empty
// option layers and the built-in application name, and the shared records, the trusted-device
// cache and the latency table read afresh. The records live for the process, so without this a
// test would see what an earlier test of the same process left behind. The machine identifier is
// a fixed one for the scope's life: on a machine without one, sealing a secret would fall back to
// a newly generated key pair, stored by a thread that may outlive the test and its home folder.

#include <cstdint>
#include <filesystem>

#include "testsupport/option_layer_fixture.h"
#include "testsupport/temp_home.h"

namespace korvel::testing {

class ConfigScope {
  public:
    ConfigScope();
    ~ConfigScope();
    ConfigScope(const ConfigScope&) = delete;
    ConfigScope& operator=(const ConfigScope&) = delete;

    const TempHome& home() const { return home_; }
    std::filesystem::path config_file() const { return home_.preferences() / "korvel.toml"; }
    std::filesystem::path config2_file() const { return home_.preferences() / "korvel2.toml"; }
    // Record files written so far by this process.
    static uint64_t writes();
    // Reads the shared records from the files again, as a new process would.
    static void reload_records();

  private:
    TempHome home_;
    OptionLayerScope layers_;
};

}  // namespace korvel::testing
