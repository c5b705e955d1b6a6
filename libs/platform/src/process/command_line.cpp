/*
 * Splits /proc/self/cmdline into arguments at its zero bytes; "a", zero, zero, "b", zero gives
 * three arguments with an empty middle one, and a file that cannot be opened gives an empty list.
 */
#include "platform/src/process/command_line.h"

#include <fstream>
#include <iterator>

namespace platform::process {

std::vector<std::string> command_line_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        arguments.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return arguments;
}

}  // namespace platform::process
