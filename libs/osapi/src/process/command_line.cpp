/*
 * Reads /proc/self/cmdline to its end and cuts the text at its NUL bytes into one string per
 * argument.
 */
#include "osapi/src/process/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace osapi::process {

std::vector<std::string> command_line_arguments() {
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char chunk[4096];
    // The text can be longer than one chunk, so the loop runs until a read gives nothing more.
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);

    // Each argument ends in a NUL, an empty one included.
    std::vector<std::string> arguments;
    size_t start = 0;
    // The bytes a NUL NUL b NUL give "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return arguments;
}

}  // namespace osapi::process
