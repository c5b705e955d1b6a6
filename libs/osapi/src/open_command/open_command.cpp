#include "osapi/src/open_command/open_command.h"

#include <spawn.h>
#include <sys/types.h>

extern char** environ;

namespace osapi::open_command {

bool spawn_open(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text;
    argv_text.reserve(arguments.size() + 1);
    argv_text.emplace_back("open");
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& text : argv_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    // Every descriptor of ours is close-on-exec already; this also covers any a library opened
    // without the flag, so the child holds nothing but its standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "open", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

}  // namespace osapi::open_command
