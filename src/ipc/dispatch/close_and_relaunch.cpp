#include "src/ipc/dispatch/close_and_relaunch.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "osapi/src/appkit/application.h"
#include "osapi/src/dispatch/main_queue.h"
#include "osapi/src/open_command/open_command.h"
#include "osapi/src/process/command_line.h"
#include "qel_common/src/config/config_paths.h"
#include "qel_common/src/log.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/input_service/held_keys.h"

namespace libkorvel::ipc {

constexpr std::string_view LOG_TARGET = "libkorvel::ipc";

bool is_server_start(const std::vector<std::string>& arguments) {
    return arguments.size() > 1 && arguments[1] == "--server";
}

bool is_main_app_start(const std::vector<std::string>& arguments) {
    return arguments.size() < 2 || !arguments[1].starts_with("--");
}

bool started_as_server() {
    static const bool value = is_server_start(::osapi::process::command_line_arguments());
    return value;
}

bool started_as_main_app() {
    static const bool value = is_main_app_start(::osapi::process::command_line_arguments());
    return value;
}

boost::asio::awaitable<void> sleep_seconds(float seconds) {
    // The timer counts nanoseconds in 64 bits: about 292 years.
    constexpr double largest = 9.0e9;
    if (std::isnan(seconds) || seconds < 0 || seconds > largest) {
        std::fprintf(stderr, "cannot convert float seconds to a duration: %f\n",
                     static_cast<double>(seconds));
        std::abort();
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

std::vector<std::string> relaunch_arguments(std::string_view app_name) {
    return {"-n", "/Applications/" + std::string(app_name) + ".app"};
}

void process_exit(int value) {
    std::fflush(nullptr);
    ::_exit(value);
}

namespace {

// Removes the GUI's socket file inside its folder, never following a symbolic link in place of
// the folder; every failure is ignored.
void remove_gui_socket() {
    std::filesystem::path socket = qel_common::config::ipc_socket_path("");
    int folder =
        ::open(socket.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    ::unlinkat(folder, socket.filename().c_str(), 0);
    ::close(folder);
}

std::atomic<bool> relaunch_started{false};

}  // namespace

boost::asio::awaitable<void> handle_close_message() {
    QLOG_INFO("Receive close message");
    server::input_service::fix_key_down_timeout_at_exit();
    if (started_as_server()) {
        // Whatever the backend answers, the service goes away next.
        (void)privacy_mode::switch_off_privacy_mode(0, privacy_mode::PrivacyModeState::OffByPeer);
    }
    if (!started_as_main_app()) {
        // The key releases queued above run before the process goes.
        ::osapi::dispatch::drain_main_queue();
        process_exit(-1);
    }

    // The first `Close` relaunches the GUI and ends the process; one more in its waits must not
    // start a second GUI.
    if (relaunch_started.exchange(true))
        co_return;
    remove_gui_socket();
    co_await sleep_seconds(1.5f);
    (void)::osapi::open_command::spawn_open(relaunch_arguments(qel_common::config::app_name()));
    co_await sleep_seconds(0.3f);
    ::osapi::appkit::terminate_shared_application();
    ::osapi::dispatch::drain_main_queue();
    process_exit(-1);
}

}  // namespace libkorvel::ipc
