#include "qel_common/src/config/machine_uid.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "osapi/src/ioreg/ioreg.h"
#include "qel_common/src/config/key_pair.h"
#include "qel_common/src/config/system_user.h"
#include "qel_common/src/log.h"
#include "qel_common/src/utf8.h"

namespace qel_common {

constexpr std::string_view LOG_TARGET = "qel_common";

namespace {

constexpr int LOGGED_FAILURE_LIMIT = 30;

struct UidCache {
    std::mutex mutex;
    std::optional<std::vector<uint8_t>> value;
};

UidCache& machine_uid_cache() {
    static UidCache* cache = new UidCache;
    return *cache;
}

std::atomic<int> logged_failures{0};

// The first successful query wins.
void remember(const std::string& uid) {
    auto& cache = machine_uid_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.value)
        cache.value = std::vector<uint8_t>(uid.begin(), uid.end());
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The value of a line such as:    "IOPlatformUUID" = "9C3C1D4E-..."
std::optional<std::string> uuid_from_line(std::string_view line) {
    const auto key = line.find("\"IOPlatformUUID\"");
    if (key == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(key + 16);
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    std::string_view value = trim(rest.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

}  // namespace

Result<std::string> query_platform_uuid() {
    const osapi::ioreg::CommandOutput output =
        osapi::ioreg::run_ioreg({"-rd1", "-c", "IOPlatformExpertDevice"});
    if (output.spawn_error != 0)
        return Error::from_errno(output.spawn_error);
    std::string_view text = output.standard_output;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (auto uuid = uuid_from_line(line))
            return *uuid;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return io_error_with_message(
        ErrorKind::Other,
        "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.");
}

void machine_uid_retry_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string user = "Unknown";
        if (auto name = config::effective_user_login_name(); name.ok() && is_valid_utf8(*name)) {
            user = *name;
            while (!user.empty() && user.back() == '\0')
                user.pop_back();
        }
        const int tries = user == "root" ? 16 : 8;
        for (int attempt = 0; attempt < tries; ++attempt) {
            auto uid = query_platform_uuid();
            if (uid.ok()) {
                remember(*uid);
                return;
            }
            QLOG_ERROR("Failed to get machine uid in macOS retry #{}: {}", attempt,
                       uid.error().message());
            // sleep_for resumes after an interrupting signal.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

std::vector<uint8_t> machine_uid() {
    machine_uid_retry_init();
    {
        auto& cache = machine_uid_cache();
        std::lock_guard lock(cache.mutex);
        if (cache.value)
            return *cache.value;
    }
    auto uid = query_platform_uuid();
    if (uid.ok()) {
        remember(*uid);
        return std::vector<uint8_t>(uid->begin(), uid->end());
    }
    int logged = logged_failures.load();
    while (logged < LOGGED_FAILURE_LIMIT &&
           !logged_failures.compare_exchange_weak(logged, logged + 1)) {
    }
    if (logged < LOGGED_FAILURE_LIMIT) {
        QLOG_ERROR("Failed to get machine uid: {}", uid.error().message());
    }
    return config::key_pair().second;
}

}  // namespace qel_common

namespace qel_common::config {

password_security::MachineKey machine_key() {
    return {machine_uid(), []() -> std::optional<std::vector<uint8_t>> {
                const std::optional<KeyPair> pair = key_pair_for_decryption();
                if (!pair)
                    return std::nullopt;
                return pair->second;
            }};
}

}  // namespace qel_common::config
