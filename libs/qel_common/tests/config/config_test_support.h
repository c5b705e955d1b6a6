#pragma once
// Helpers of the configuration-store tests: a fake `ioreg` program, an independent sealer
// for stored secrets, and child processes that stand for a restart of the service.

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "osapi/src/ioreg/ioreg.h"
#include "testsupport/temp_home.h"

namespace config_test {

// Makes an `ioreg` script the program the machine identifier runs, for the object's life. It prints
// an IOPlatformUUID line with `uuid`, or, when `uuid` is empty, prints nothing and fails.
// `succeed_after` failures come first when it is positive (counted in a file beside the script).
class FakeIoreg {
  public:
    explicit FakeIoreg(const std::filesystem::path& folder, std::string uuid, int succeed_after = 0)
        : bin_(folder / "fake-bin") {
        std::filesystem::create_directories(bin_);
        const std::string counter = (bin_ / "calls").string();
        // One line per call, appended, so calls from two threads at once are both counted.
        std::string script =
            "#!/bin/sh\n"
            "n=$(cat '" +
            counter +
            "' 2>/dev/null | wc -l)\n"
            "echo call >> '" +
            counter + "'\n";
        if (uuid.empty()) {
            script += "exit 1\n";
        } else {
            script += "if [ \"$n\" -lt " + std::to_string(succeed_after) + " ]; then exit 1; fi\n";
            script += "[ \"$*\" = '-rd1 -c IOPlatformExpertDevice' ] || exit 2\n";
            script +=
                "echo '+-o Mac  <class IOPlatformExpertDevice, id 0x1>'\n"
                "echo '  {'\n"
                "echo '    \"IOPlatformSerialNumber\" = \"C02XYZ\"'\n"
                "echo '    \"IOPlatformUUID\" = \"" +
                uuid +
                "\"'\n"
                "echo '  }'\n";
        }
        korvel::testing::write_file(bin_ / "ioreg", script);
        chmod((bin_ / "ioreg").c_str(), 0755);
        osapi::ioreg::set_program_for_tests(bin_ / "ioreg");
    }
    ~FakeIoreg() { osapi::ioreg::set_program_for_tests({}); }

    int calls() const {
        const std::string text = korvel::testing::read_file(bin_ / "calls");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

  private:
    std::filesystem::path bin_;
};

inline constexpr const char* TEST_UUID = "9C3C1D4E-5F60-4A7B-8C9D-0E1F2A3B4C5D";

// The machine key of an identifier text: its first 32 bytes, zero-padded.
inline std::array<uint8_t, 32> machine_key_of(std::string_view id) {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < id.size() && i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(id[i]);
    return key;
}

// The stored form of `value` under `key`, made with libsodium directly.
inline std::string seal_stored(std::string_view value, const std::array<uint8_t, 32>& key) {
    EXPECT_GE(sodium_init(), 0);
    std::vector<uint8_t> box(value.size() + crypto_secretbox_MACBYTES);
    const std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    crypto_secretbox_easy(box.data(), reinterpret_cast<const uint8_t*>(value.data()), value.size(),
                          nonce.data(), key.data());
    std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), box.data(), box.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return "00" + text;
}

// Opens a stored form under `key` with libsodium directly; none when it does not open.
inline std::optional<std::string> open_stored(std::string_view stored,
                                              const std::array<uint8_t, 32>& key) {
    if (!stored.starts_with("00"))
        return std::nullopt;
    std::vector<uint8_t> box(stored.size());
    size_t length = 0;
    if (sodium_base642bin(box.data(), box.size(), stored.data() + 2, stored.size() - 2, nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length < crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    std::string plain(length - crypto_secretbox_MACBYTES, '\0');
    const std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(plain.data()), box.data(), length,
                                   nonce.data(), key.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

// A test with its own home folder and a known machine identifier.
class KnownMachine : public ::testing::Test {
  protected:
    std::string sealed(std::string_view value) const { return seal_stored(value, key); }

    korvel::testing::TempHome home;
    FakeIoreg ioreg{home.path(), TEST_UUID};
    const std::array<uint8_t, 32> key = machine_key_of(TEST_UUID);
};

// Runs `body` in a forked child (a fresh start of the service as far as the records go, since
// they are created on first use) and gives its exit status; 0 when no expectation failed.
inline int run_in_child(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace config_test
