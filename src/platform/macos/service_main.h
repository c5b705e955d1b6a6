#pragma once
// The body of the service process and the service main that hands the main thread to the IPC
// server.

namespace libkorvel::platform::macos {

// Applies the custom client configuration, starts the logger once and runs the service main.
// Returns only when the IPC server could not start; the process then exits with status 0.
void run_service_process();

// Logs the user name and serves IPC with the postfix "_service" for the life of the process;
// logs "Failed to start ipc_service: {}" and returns when the server cannot start.
void run_ipc_service();

}  // namespace libkorvel::platform::macos
