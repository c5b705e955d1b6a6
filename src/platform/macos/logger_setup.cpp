#include "src/platform/macos/logger_setup.h"

#include <atomic>
#include <filesystem>

#include "osapi/src/process/command_line.h"
#include "qel_common/src/config/config_paths.h"

namespace libkorvel::platform::macos {

namespace {

// The base name of the log files when the process has no first argument.
constexpr std::string_view kFallbackBaseName = "korvel";

std::string log_file_base_name() {
    const auto arguments = ::osapi::process::command_line_arguments();
    if (arguments.empty() || arguments[0].empty())
        return std::string(kFallbackBaseName);
    const std::string stem = std::filesystem::path(arguments[0]).stem().string();
    return stem.empty() ? std::string(kFallbackBaseName) : stem;
}

}  // namespace

std::optional<logging::LoggerHandle> init_logger(std::string_view name, bool asynchronous) {
    (void)asynchronous;
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return std::nullopt;

    logging::LogSpec spec = logging::log_spec_from_environment();
    logging::FileLogConfig config;
    config.folder = qel_common::config::log_folder();
    // An absolute name replaces the folder, as a path join does.
    if (!name.empty())
        config.folder /= std::filesystem::path(name);
    config.base_name = log_file_base_name();

    auto writer = logging::FileLogWriter::open(std::move(config));
    if (!writer.ok())
        return std::nullopt;
    (*writer)->start_cleanup_thread();
    const qel_common::log::Level max_level = spec.max_level();
    if (!qel_common::log::set_logger(
            std::make_shared<logging::FileLogger>(std::move(spec), *writer))) {
        (*writer)->shutdown();
        return std::nullopt;
    }
    qel_common::log::set_max_level(max_level);
    return logging::LoggerHandle(*writer);
}

}  // namespace libkorvel::platform::macos
