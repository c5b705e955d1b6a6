#include "osapi/src/process_table/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "testsupport/temp_home.h"

namespace {

namespace fs = std::filesystem;
using osapi::process_table::process_name;
using osapi::process_table::read_process_table;

// A child running a copy of /bin/sleep under a name of the test's choosing.
class NamedChild {
  public:
    explicit NamedChild(const fs::path& executable) {
        fs::copy_file("/bin/sleep", executable);
        const std::string path = executable.string();
        char seconds[] = "60";
        char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " + path);
    }
    ~NamedChild() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

TEST(ProcessTable, NamesAreTheExecutablesBaseName) {
    korvel::testing::TempHome folder;
    NamedChild child(folder.path() / "renamed-sleeper");
    const auto table = read_process_table();
    ASSERT_TRUE(table.count(child.pid()));
    EXPECT_EQ(table.at(child.pid()), "renamed-sleeper");
    ASSERT_TRUE(table.count(::getpid()));
    EXPECT_EQ(table.at(::getpid()), "osapi_tests");
    EXPECT_EQ(process_name(child.pid()), "renamed-sleeper");
}

TEST(ProcessTable, ProgramWhoseFileWasReplacedKeepsItsName) {
    // An update replaces the executable under a running copy; it is still that program.
    korvel::testing::TempHome folder;
    const fs::path executable = folder.path() / "service";
    NamedChild child(executable);
    for (int i = 0; i < 200 && process_name(child.pid()) != "service"; ++i)
        ::usleep(5000);
    fs::remove(executable);
    EXPECT_EQ(process_name(child.pid()), "service");
    EXPECT_EQ(read_process_table().at(child.pid()), "service");
}

TEST(ProcessTable, GoneProcessHasNoName) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(process_name(child), std::nullopt);
    EXPECT_FALSE(read_process_table().count(child));
}

}  // namespace
