#pragma once
// The end of the service on a client's `Close`: held keys are released, privacy mode is left when
// the service runs as the server instance, and when it runs as the main application the GUI's
// socket is removed and the GUI relaunched before the process ends with -1 (status 255).

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace libkorvel::ipc {

// From the process's own arguments, program path first: the second is exactly "--server".
bool is_server_start(const std::vector<std::string>& arguments);
// There is no second argument, or it does not begin with "--".
bool is_main_app_start(const std::vector<std::string>& arguments);

// Both read the command line once, on first use, and keep the answer.
bool started_as_server();
bool started_as_main_app();

// Waits on the runtime's timer, letting other tasks run. A negative, NaN or unrepresentably large
// value is a programming error and stops the process.
boost::asio::awaitable<void> sleep_seconds(float seconds);

// The arguments of the "open" command that relaunches the GUI application of that name.
std::vector<std::string> relaunch_arguments(std::string_view app_name);

// Ends the process at once with the value, running no clean-up of other tasks or threads.
[[noreturn]] void process_exit(int value);

// The whole handling of `Close`. It ends the process; a second `Close` that arrives while the
// first waits for the relaunch only logs and releases keys, so the GUI is relaunched once.
boost::asio::awaitable<void> handle_close_message();

}  // namespace libkorvel::ipc
