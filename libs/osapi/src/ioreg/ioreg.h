#pragma once
// The I/O registry command of macOS, `ioreg`, as far as the machine identifier needs it: run it
// with arguments and collect its standard output.
//
// Linux has no I/O registry. When no `ioreg` is found on PATH, a built-in stand-in answers the
// platform-expert query in ioreg's own output form, with the identifier taken from
// /etc/machine-id (written as an upper-case UUID). Tests steer the answer by naming a fake `ioreg`
// program, or by replacing the runner; never through PATH, which threads of the service read.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace osapi::ioreg {

struct CommandOutput {
    int spawn_error = 0;  // errno when the command could not be started or waited for; else 0
    int exit_status = 0;  // the exit status, or 128 + signal number
    std::string standard_output;
};

// Runs `ioreg` (looked up on PATH) with the arguments; the child inherits only standard input,
// output and error.
CommandOutput run_ioreg(const std::vector<std::string>& arguments);

// What the stand-in prints for "-rd1 -c IOPlatformExpertDevice" given the content of a
// machine-id file; without a usable identifier the entry has no IOPlatformUUID line.
std::string standin_platform_expert_output(std::string_view machine_id_file);

// Runs this program (a path) in place of the `ioreg` found on PATH; an empty path restores the
// lookup. A path where no program is gets the built-in stand-in, as a PATH without `ioreg` does.
void set_program_for_tests(const std::filesystem::path& program);

using Runner = std::function<CommandOutput(const std::vector<std::string>&)>;
// Replaces how the command is run (null restores the real one). For tests.
void set_runner_for_tests(Runner runner);

}  // namespace osapi::ioreg
