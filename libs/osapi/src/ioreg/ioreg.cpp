/*
 * Runs a command, collects its standard output and exit status, and falls back to a built-in
 * answer when no such program exists. A replacement runner, if set, takes over completely;
 * otherwise the program is spawned with a pipe, read to the end and then reaped. The runner and
 * program overrides share one mutex, held only while they are copied, so a slow command does not
 * block other callers.
 */
#include "osapi/src/ioreg/ioreg.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace osapi::ioreg {

namespace {

std::mutex runner_mutex;
// Never destroyed: a detached thread may still query while the process exits.
Runner& test_runner() {
    static Runner* runner = new Runner;
    return *runner;
}
std::string& test_program() {
    static std::string* program = new std::string;
    return *program;
}

CommandOutput standin(const std::vector<std::string>& arguments) {
    CommandOutput output;
    const std::vector<std::string> platform_query = {"-rd1", "-c", "IOPlatformExpertDevice"};
    if (arguments != platform_query)
        return output;  // no matching entry: empty output
    // An unreadable file leaves the content empty, which yields an entry without the UUID line.
    std::ifstream file("/etc/machine-id");
    std::stringstream content;
    content << file.rdbuf();
    output.standard_output = standin_platform_expert_output(content.str());
    return output;
}

// Runs the program (a name looked up on PATH, or a path); spawn_error is ENOENT when there is no
// such program.
CommandOutput spawn_and_collect(const std::string& program,
                                const std::vector<std::string>& arguments) {
    CommandOutput output;
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of children that other threads spawn meanwhile; the
    // duplicate made on standard output does not carry the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        output.spawn_error = errno;
        return output;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child sees "ioreg" as its own name even when a test program is run.
    std::vector<std::string> words = {"ioreg"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers refer into `words`, which must stay unchanged until the spawn call returns.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop would never see end of file.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        output.spawn_error = spawned;
        return output;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            // An interrupted read is retried; another error ends the loop and keeps the output
            // gathered so far.
            output.standard_output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    // Waiting comes after reading because a child with more output than the pipe holds would block
    // on writing and never exit.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            output.spawn_error = errno;
            return output;
        }
    }
    // A child killed by signal 9 gives 137, as in a shell.
    output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

}  // namespace

std::string standin_platform_expert_output(std::string_view machine_id_file) {
    std::string hex;
    for (const char c : machine_id_file) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            // One character that is neither a hex digit nor white space discards the whole
            // identifier, not just itself.
            hex.clear();
            break;
        }
    }
    std::string text =
        "+-o Linux  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, "
        "busy 0 (0 ms), retain 20>\n"
        "  {\n"
        "    \"IOPlatformSerialNumber\" = \"0\"\n";
    // Exactly 32 digits are needed, cut 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89AB-CDEF-0123-456789ABCDEF.
    if (hex.size() == 32) {
        const std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" +
                                 hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
                                 hex.substr(20, 12);
        text += "    \"IOPlatformUUID\" = \"" + uuid + "\"\n";
    }
    text +=
        "    \"IOPlatformSystemSleepPolicy\" = <00>\n"
        "  }\n"
        "\n";
    return text;
}

CommandOutput run_ioreg(const std::vector<std::string>& arguments) {
    Runner runner;
    std::string program = "ioreg";
    {
        std::lock_guard lock(runner_mutex);
        // Copied so that the call below runs without the lock, and a concurrent replacement cannot
        // destroy the runner in use.
        runner = test_runner();
        if (!test_program().empty())
            program = test_program();
    }
    if (runner)
        return runner(arguments);
    CommandOutput output = spawn_and_collect(program, arguments);
    if (output.spawn_error == ENOENT)
        return standin(arguments);
    return output;
}

void set_program_for_tests(const std::filesystem::path& program) {
    std::lock_guard lock(runner_mutex);
    test_program() = program.native();
}

void set_runner_for_tests(Runner runner) {
    std::lock_guard lock(runner_mutex);
    test_runner() = std::move(runner);
}

}  // namespace osapi::ioreg
