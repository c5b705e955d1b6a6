#pragma once
// The "open" command, which launches an application bundle. It is looked up on PATH and started
// as a child that keeps the caller's standard streams and environment and no other descriptor;
// nobody waits for it.

#include <string>
#include <vector>

namespace osapi::open_command {

// Starts "open" with the arguments; false when it cannot be started (no such command, say).
bool spawn_open(const std::vector<std::string>& arguments);

}  // namespace osapi::open_command
