#include "qel_common/src/config/config_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "testsupport/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace qel_common::config;
using korvel::testing::TempHome;

// Renames the application for one test and restores the built-in name afterwards.
class AppName {
  public:
    explicit AppName(std::string name) {
        std::unique_lock lock(app_name_lock().mutex);
        previous_ = std::exchange(app_name_lock().value, std::move(name));
    }
    ~AppName() {
        std::unique_lock lock(app_name_lock().mutex);
        app_name_lock().value = previous_;
    }

  private:
    std::string previous_;
};

TEST(ConfigPaths, RecordFilesLieInThePreferencesFolder) {
    TempHome home;
    const fs::path folder = home.path() / "Library/Preferences/com.vantrel.korvel";
    EXPECT_EQ(config_folder(""), fs::path(folder.native() + "/"));
    const std::pair<std::string, std::string> cases[] = {
        {"", "korvel.toml"},
        {"2", "korvel2.toml"},
        {"_local", "korvel_local.toml"},
        {"_hwcodec", "korvel_hwcodec.toml"},
    };
    for (const auto& [suffix, name] : cases) {
        EXPECT_EQ(config_file_path(suffix), folder / name) << suffix;
    }
    EXPECT_EQ(log_folder(), home.path() / "Library/Logs/korvel");
}

TEST(ConfigPaths, ApplicationNameShapesFolderAndFileNames) {
    TempHome home;
    const fs::path preferences = home.path() / "Library/Preferences";
    {
        AppName renamed("My App");
        // Spaces become dashes in the folder only.
        EXPECT_EQ(config_file_path(""), preferences / "com.vantrel.My-App" / "My App.toml");
        EXPECT_EQ(config_file_path("2"), preferences / "com.vantrel.My-App" / "My App2.toml");
        EXPECT_EQ(log_folder(), home.path() / "Library/Logs/My App");
    }
    {
        AppName renamed("a.b");
        EXPECT_EQ(config_file_path(""), preferences / "com.vantrel.a.b" / "a.b.toml");
        EXPECT_EQ(config_file_path("2"), preferences / "com.vantrel.a.b" / "a.b2.toml");
    }
    EXPECT_EQ(app_name(), "korvel");
}

TEST(ConfigPaths, EmptyHomeFallsBackToThePasswordDatabase) {
    TempHome home;
    setenv("HOME", "", 1);
    qel_common::config::override_password_database_home_for_tests("/home/someone");
    EXPECT_EQ(home_folder(), fs::path("/home/someone"));
    EXPECT_EQ(config_file_path("2"),
              fs::path("/home/someone/Library/Preferences/com.vantrel.korvel/korvel2.toml"));
    qel_common::config::clear_password_database_home_override_for_tests();
}

TEST(ConfigPaths, AHomeThatIsNotUtf8KeepsApplicationSupport) {
    TempHome home;
    const std::string odd_home = home.path().native() + "/\xff";
    setenv("HOME", odd_home.c_str(), 1);
    EXPECT_EQ(config_file_path("2"),
              fs::path(odd_home) / "Library/Application Support/com.vantrel.korvel/korvel2.toml");
}

TEST(ConfigPaths, WithoutAnyHomeFolderEveryPathIsEmpty) {
    TempHome home;
    unsetenv("HOME");
    qel_common::config::override_password_database_home_for_tests(std::nullopt);
    EXPECT_FALSE(home_folder().has_value());
    EXPECT_EQ(config_folder("korvel"), fs::path());
    EXPECT_EQ(config_file_path(""), fs::path());
    EXPECT_EQ(config_file_path("2"), fs::path());
    EXPECT_EQ(log_folder(), fs::path());
    qel_common::config::clear_password_database_home_override_for_tests();
}

TEST(ConfigPaths, AppendTomlExtensionKeepsDotsOfTheName) {
    EXPECT_EQ(append_toml_extension("/x/a.b"), fs::path("/x/a.b.toml"));
    EXPECT_EQ(append_toml_extension("/x/korvel"), fs::path("/x/korvel.toml"));
    EXPECT_EQ(append_toml_extension(""), fs::path());
}

// The paths are formed as text; they must be what joining the parts as paths gives, also for
// the odd homes and names where a separator is already there, a part is absolute or a name is no
// file name.
TEST(ConfigPaths, OddHomesAndNamesGiveThePathsOfJoinedParts) {
    struct Case {
        const char* home;
        const char* app;
        const char* suffix;
        const char* file;
    };
    const Case cases[] = {
        {"/h", "korvel", "2", "/h/Library/Preferences/com.vantrel.korvel/korvel2.toml"},
        {"/h/", "korvel", "2", "/h/Library/Preferences/com.vantrel.korvel/korvel2.toml"},
        {"/h//", "korvel", "", "/h//Library/Preferences/com.vantrel.korvel/korvel.toml"},
        {"/", "korvel", "2", "/Library/Preferences/com.vantrel.korvel/korvel2.toml"},
        {"h", "korvel", "2", "h/Library/Preferences/com.vantrel.korvel/korvel2.toml"},
        {"/Application Support", "korvel", "",
         "/Preferences/Library/Preferences/com.vantrel.korvel/korvel.toml"},
        {"/h", "", "", "/h/Library/Preferences/com.vantrel/"},
        {"/h", "", "2", "/h/Library/Preferences/com.vantrel/2.toml"},
        {"/h", "", "/x", "/x.toml"},
        {"/h", "/abs", "2", "/abs2.toml"},
        {"/h", "a/", "", "/h/Library/Preferences/com.vantrel.a/a/"},
        {"/h", "a/b", "2", "/h/Library/Preferences/com.vantrel.a/b/a/b2.toml"},
        {"/h", ".", "", "/h/Library/Preferences/com.vantrel../."},
        {"/h", "..", "", "/h/Library/Preferences/com.vantrel.../.."},
        {"/h", "...", "", "/h/Library/Preferences/com.vantrel..../....toml"},
        {"/h", " a b ", "2", "/h/Library/Preferences/com.vantrel.-a-b-/ a b 2.toml"},
    };
    for (const Case& c : cases) {
        TempHome home;
        setenv("HOME", c.home, 1);
        AppName renamed(c.app);
        EXPECT_EQ(config_file_path(c.suffix).native(), c.file) << c.home << " " << c.app;
    }
    TempHome home;
    setenv("HOME", "/h/", 1);
    EXPECT_EQ(config_folder("").native(), "/h/Library/Preferences/com.vantrel.korvel/");
    EXPECT_EQ(config_folder("/x").native(), "/x");
    EXPECT_EQ(project_folders("q", "o p", "")->config_folder.native(),
              "/h/Library/Application Support/q.o-p");
    // The qualifier keeps its spaces: only the two names have them turned into dashes.
    EXPECT_EQ(project_folders("q r", "o p", "a b")->config_folder.native(),
              "/h/Library/Application Support/q r.o-p.a-b");
    EXPECT_EQ(project_folders("", "", "")->config_folder.native(),
              "/h/Library/Application Support/");
    EXPECT_EQ(append_toml_extension("/x/").native(), "/x/");
    EXPECT_EQ(append_toml_extension("/x/..").native(), "/x/..");
    EXPECT_EQ(append_toml_extension(".a").native(), ".a.toml");
}

class IpcFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = "korvel-paths-test-" + std::to_string(getpid());
        folder_ = "/tmp/" + name_;
        fs::remove_all(folder_);
    }
    void TearDown() override {
        fs::remove_all(folder_);
        fs::remove_all(folder_ + "-target");
    }
    static mode_t mode_of(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::string name_;
    std::string folder_;
};

TEST_F(IpcFolder, CreatesTheFolderStickyAndOpenToAll) {
    AppName renamed(name_);
    const mode_t old_mask = umask(022);
    EXPECT_EQ(ipc_socket_path("_service"), folder_ + "/ipc_service");
    umask(old_mask);
    EXPECT_EQ(mode_of(folder_), 01777u);
    EXPECT_EQ(ipc_socket_path(""), folder_ + "/ipc");
}

TEST_F(IpcFolder, ForcesTheModeOfAnExistingFolder) {
    AppName renamed(name_);
    for (mode_t before : {0700u, 0777u, 0755u}) {
        fs::remove_all(folder_);
        ASSERT_EQ(mkdir(folder_.c_str(), before), 0);
        ASSERT_EQ(chmod(folder_.c_str(), before), 0);
        EXPECT_EQ(ipc_socket_path("_service"), folder_ + "/ipc_service");
        EXPECT_EQ(mode_of(folder_), 01777u) << std::oct << before;
    }
}

// The root service takes a folder of another user's out of the way itself; forming a path, even
// as root, leaves such a folder as it is, with what it holds, and makes only a folder of the
// caller's own sticky.
TEST_F(IpcFolder, AsRootLeavesAFolderOfAnotherUserAsItIs) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder away";
    AppName renamed(name_);
    ASSERT_EQ(mkdir(folder_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
    const std::string theirs = folder_ + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    const uid_t other = 65534;
    ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
    ASSERT_EQ(chown(folder_.c_str(), other, other), 0);
    EXPECT_EQ(ipc_socket_path("_service"), folder_ + "/ipc_service");
    struct stat info {};
    ASSERT_EQ(lstat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, other);
    EXPECT_EQ(info.st_mode & 07777, 0777u);
    EXPECT_TRUE(fs::is_directory(theirs));
}

TEST_F(IpcFolder, NeverChangesModeThroughASymbolicLink) {
    AppName renamed(name_);
    const std::string target = folder_ + "-target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), folder_.c_str()), 0);
    EXPECT_EQ(ipc_socket_path("_service"), folder_ + "/ipc_service");
    EXPECT_EQ(mode_of(target), 0700u);
}

}  // namespace
