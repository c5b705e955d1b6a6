#include "qel_common/src/config/config_file.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "testsupport/log_capture.h"
#include "testsupport/service_process.h"
#include "testsupport/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace qel_common::config;
using korvel::testing::LogCapture;
using korvel::testing::read_file;
using korvel::testing::TempHome;
using korvel::testing::write_file;

struct Sample {
    std::string text;
};

qel_common::Result<Sample> read_sample(std::string_view toml_text) {
    if (toml_text.starts_with("bad")) {
        return qel_common::io_error_with_message(qel_common::ErrorKind::InvalidData, "syntax");
    }
    return Sample{std::string(toml_text)};
}

TomlTable sample_record() {
    TomlTable record;
    record.add("name", "value");
    return record;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConfigFile, StoreCreatesTheFolderAndAPrivateFile) {
    TempHome home;
    const mode_t old_mask = umask(0);
    write_config_file("2", sample_record());
    umask(old_mask);
    const fs::path file = home.preferences() / "korvel2.toml";
    EXPECT_EQ(read_file(file), "name = 'value'\n");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(home.preferences().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0777u);
    // The temporary sibling is gone after the rename.
    EXPECT_EQ(folder_entries(home.preferences()), std::vector<std::string>{"korvel2.toml"});
}

TEST(ConfigFile, StoreReplacesAnExistingFileAndKeepsItPrivate) {
    TempHome home;
    const fs::path file = home.preferences() / "korvel.toml";
    write_file(file, "old = 1\n");
    chmod(file.c_str(), 0644);
    write_config_file("", sample_record());
    EXPECT_EQ(read_file(file), "name = 'value'\n");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(ConfigFile, StoreFailuresAreLoggedAndLeaveNoTemporaryFile) {
    TempHome home;
    LogCapture log;
    // A folder in place of the record file: everything works up to the rename.
    fs::create_directories(home.preferences() / "korvel.toml");
    write_config_file("", sample_record());
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Failed to store  config: Failed to write configuration file"});
    EXPECT_EQ(folder_entries(home.preferences()), std::vector<std::string>{"korvel.toml"});
    log.clear();

    // A file in place of the folder.
    fs::remove_all(home.preferences());
    write_file(home.preferences(), "not a folder");
    write_config_file("2", sample_record());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Failed to store 2 config: Failed to create directory"});
    log.clear();

    // A text that is not UTF-8 cannot be written as TOML.
    fs::remove(home.preferences());
    TomlTable bad;
    bad.add("name", std::string("\xff"));
    write_config_file("2", bad);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "Failed to store 2 config: Failed to serialize configuration data into TOML"});
    EXPECT_FALSE(fs::exists(home.preferences() / "korvel2.toml"));
}

TEST(ConfigFile, StoreWithoutHomeFolderIsABadDirectory) {
    TempHome home;
    unsetenv("HOME");
    qel_common::config::override_password_database_home_for_tests(std::nullopt);
    LogCapture log;
    write_config_file("2", sample_record());
    qel_common::config::clear_password_database_home_override_for_tests();
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, qel_common::log::Level::Error);
    EXPECT_EQ(log.records()[0].target, "qel_common::config");
    EXPECT_EQ(log.records()[0].message,
              "Failed to store 2 config: Bad configuration directory: \"\" is a root or prefix");
}

TEST(ConfigFile, LoadGivesDefaultsAndLogsOnlyRealFailures) {
    TempHome home;
    const fs::path file = home.preferences() / "korvel2.toml";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::string expected_text;
        std::string expected_log;  // empty: nothing logged
    };
    const Case cases[] = {
        {"missing", std::nullopt, "", ""},
        {"fine", "x = 1\n", "x = 1\n", ""},
        {"not UTF-8", "x = '\xc3\x28'\n", "",
         "Failed to load config '" + file.native() + "': Failed to read configuration file"},
        {"not TOML", "bad", "", "Failed to load config '" + file.native() + "': Bad TOML data"},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.content)
            write_file(file, *c.content);
        LogCapture log;
        const Sample loaded = load_config_file<Sample>("2", read_sample);
        EXPECT_EQ(loaded.text, c.expected_text) << c.name;
        if (c.expected_log.empty()) {
            EXPECT_TRUE(log.messages().empty()) << c.name;
        } else {
            EXPECT_EQ(log.messages(), std::vector<std::string>{c.expected_log}) << c.name;
        }
    }
}

TEST(ConfigFile, LoadWithoutHomeFolderIsSilent) {
    TempHome home;
    unsetenv("HOME");
    qel_common::config::override_password_database_home_for_tests(std::nullopt);
    LogCapture log;
    EXPECT_EQ(load_config_file<Sample>("", read_sample).text, "");
    qel_common::config::clear_password_database_home_override_for_tests();
    EXPECT_TRUE(log.messages().empty());
}

TEST(ConfigFile, WhatIsNoRegularFileLoadsAsUnreadableWithoutBlocking) {
    TempHome home;
    const fs::path file = home.preferences() / "korvel2.toml";
    const std::string unreadable =
        "Failed to load config '" + file.native() + "': Failed to read configuration file";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directories(file); }},
    };
    fs::create_directories(home.preferences());
    for (const Case& c : cases) {
        fs::remove_all(file);
        c.make();
        LogCapture log;
        auto loaded = std::async(std::launch::async,
                                 [] { return load_config_file<Sample>("2", read_sample); });
        if (loaded.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            // A writer releases the blocked open, so the test ends either way.
            std::ofstream unblock(file);
            ADD_FAILURE() << c.name << ": the load blocked";
        }
        EXPECT_EQ(loaded.get().text, "") << c.name;
        EXPECT_EQ(log.messages(), std::vector<std::string>{unreadable}) << c.name;
    }
}

TEST(ConfigFile, TheTemporaryFileIsPrivateFromItsCreation) {
    TempHome home;
    std::optional<mode_t> mode_at_creation;
    qel_common::config::on_temporary_file_created_for_tests([&](const fs::path& path) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0)
            mode_at_creation = info.st_mode & 07777;
    });
    const mode_t old_mask = umask(0);
    write_config_file("", sample_record());
    umask(old_mask);
    qel_common::config::on_temporary_file_created_for_tests(nullptr);
    EXPECT_EQ(mode_at_creation, 0600u);
}

// The temporary file takes the target's place of its extension, and only of an extension: a
// name of only a leading dot, or without a dot, keeps all of it.
TEST(ConfigFile, TheTemporaryFileReplacesOnlyTheExtensionOfTheName) {
    TempHome home;
    const std::pair<std::string, std::string> cases[] = {
        {"record.toml", "record."}, {"a.b.toml", "a.b."},         {"plain", "plain."},
        {".hidden", ".hidden."},    {".hidden.toml", ".hidden."}, {"ends.", "ends."},
    };
    for (const auto& [name, stem] : cases) {
        std::vector<fs::path> created;
        on_temporary_file_created_for_tests([&](const fs::path& path) { created.push_back(path); });
        const fs::path target = home.path() / "sub//folder" / name;
        EXPECT_EQ(replace_config_file(target, sample_record()), std::nullopt) << name;
        on_temporary_file_created_for_tests(nullptr);
        ASSERT_EQ(created.size(), 1u) << name;
        const std::string temporary = created[0].native();
        const std::string folder = home.path().native() + "/sub//folder/";
        ASSERT_TRUE(temporary.starts_with(folder + stem)) << temporary;
        EXPECT_EQ(temporary.find_first_not_of("0123456789_", folder.size() + stem.size()),
                  std::string::npos)
            << temporary;
        EXPECT_TRUE(fs::is_regular_file(target)) << name;
    }
}

// A store syncs its folder at once, or, inside a batch, when the outermost batch ends: once per
// folder, after every rename into it.
TEST(ConfigFile, FolderSyncsWaitForTheOutermostBatchAndComeOncePerFolder) {
    TempHome home;
    const fs::path other = home.path() / "other";
    std::vector<fs::path> synced;
    std::vector<std::string> files_at_first_sync;
    on_folder_synced_for_tests([&](const fs::path& folder) {
        if (synced.empty())
            files_at_first_sync = folder_entries(home.preferences());
        synced.push_back(folder);
    });

    write_config_file("", sample_record());
    EXPECT_EQ(synced, std::vector<fs::path>{home.preferences()});

    synced.clear();
    {
        FolderSyncBatch batch;
        write_config_file("", sample_record());
        {
            FolderSyncBatch inner;
            write_config_file("2", sample_record());
            EXPECT_EQ(replace_config_file(other / "record.toml", sample_record()), std::nullopt);
        }
        EXPECT_TRUE(synced.empty()) << "the inner batch synced";
        write_config_file("_local", sample_record());
        EXPECT_TRUE(synced.empty());
    }
    EXPECT_EQ(synced, (std::vector<fs::path>{home.preferences(), other}));
    EXPECT_EQ(files_at_first_sync,
              (std::vector<std::string>{"korvel.toml", "korvel2.toml", "korvel_local.toml"}));

    // The batch is gone: the next store syncs at once again.
    synced.clear();
    write_config_file("2", sample_record());
    on_folder_synced_for_tests(nullptr);
    EXPECT_EQ(synced, std::vector<fs::path>{home.preferences()});
}

TEST(ConfigFile, LeftoverTemporaryFilesOfDeadOrForeignProcessesAreRemovedAtStart) {
    TempHome home;
    fs::create_directories(home.preferences());
    // A copy of this program (a fork runs the same executable) and a process of another name.
    const pid_t copy = fork();
    if (copy == 0) {
        pause();
        _exit(0);
    }
    pid_t other = -1;
    const char* sleep_argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(
        posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char**>(sleep_argv), environ),
        0);
    const std::string dead = std::to_string(korvel::testing::pid_of_an_ended_process());
    const std::string leftovers[] = {
        "korvel." + dead + "_12_1766000000000000000",
        "korvel2." + dead + "_1_2",
        "korvel_local." + dead + "_1_2",
        "korvel_hwcodec." + dead + "_1_2",
        "korvel2." + std::to_string(other) + "_1_2",
    };
    const std::string kept[] = {
        "korvel.toml",
        "korvel2.toml",
        "korvel." + std::to_string(getpid()) + "_1_2",
        "korvel2." + std::to_string(copy) + "_1_2",
        // Not temporary files of a record.
        "korvel.toml.unreadable-2026-01-01_00-00-00",
        "korvel." + dead + "_1",
        "korvel." + dead + "_1_2_3",
        "korvel." + dead + "_1_x",
        "korvel3." + dead + "_1_2",
        "other." + dead + "_1_2",
    };
    for (const auto& name : leftovers)
        write_file(home.preferences() / name, "");
    for (const auto& name : kept)
        write_file(home.preferences() / name, "");

    remove_leftover_temporary_files();

    kill(copy, SIGKILL);
    kill(other, SIGKILL);
    waitpid(copy, nullptr, 0);
    waitpid(other, nullptr, 0);
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(home.preferences()), expected);
}

TEST(ConfigFile, AnUnreadableFileIsMovedAsideOnceBeforeTheFirstStore) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool kept_aside;
    };
    const Case cases[] = {
        {"not TOML", "bad = [", true},
        {"not UTF-8", "x = '\xc3\x28'\n", true},
        {"readable", "x = 1\n", false},
        {"missing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        TempHome home;
        const fs::path file = home.preferences() / "korvel2.toml";
        if (c.content)
            write_file(file, *c.content);
        (void)load_config_file<Sample>("2", read_sample);
        LogCapture log;
        write_config_file("2", sample_record());
        write_config_file("2", sample_record());
        EXPECT_EQ(read_file(file), "name = 'value'\n") << c.name;

        std::vector<std::string> aside;
        for (const auto& name : folder_entries(home.preferences())) {
            if (name != "korvel2.toml")
                aside.push_back(name);
        }
        if (!c.kept_aside) {
            EXPECT_TRUE(aside.empty()) << c.name;
            EXPECT_TRUE(log.messages().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(aside.size(), 1u) << c.name << ": moved aside once";
        EXPECT_TRUE(aside[0].starts_with("korvel2.toml.unreadable-")) << aside[0];
        const fs::path kept = home.preferences() / aside[0];
        EXPECT_EQ(read_file(kept), *c.content) << c.name;
        ASSERT_EQ(log.records().size(), 1u) << c.name;
        EXPECT_EQ(log.records()[0].level, qel_common::log::Level::Warn);
        EXPECT_EQ(log.records()[0].target, "qel_common::config");
        EXPECT_EQ(log.records()[0].message, "Moved unreadable config '" + file.native() +
                                                "' aside to '" + kept.native() + "'");
    }
}

TEST(ConfigFile, ErrorTexts) {
    using Kind = ConfigFileError::Kind;
    const std::pair<Kind, std::string> cases[] = {
        {Kind::BadTomlData, "Bad TOML data"},
        {Kind::DirectoryCreationFailed, "Failed to create directory"},
        {Kind::GeneralLoadError, "Failed to load configuration file"},
        {Kind::SerializeTomlError, "Failed to serialize configuration data into TOML"},
        {Kind::WriteConfigurationFileError, "Failed to write configuration file"},
        {Kind::ReadConfigurationFileError, "Failed to read configuration file"},
        {Kind::OpenConfigurationFileError, "Failed to open configuration file"},
        {Kind::SetPermissionsFileError, "Failed to set configuration file permissions"},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ((ConfigFileError{kind, qel_common::Error(), {}}.display()), text);
    }
    const ConfigFileError bad_folder{Kind::BadConfigDirectory, {}, "\"/\" is a root or prefix"};
    EXPECT_EQ(bad_folder.display(), "Bad configuration directory: \"/\" is a root or prefix");
}

}  // namespace
