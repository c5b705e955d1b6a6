#pragma once
// A temporary home folder for one test: HOME points at it for the object's life, and the folder
// is removed afterwards. The process-wide configuration records read HOME on first use, so create
// it at the start of a test, before anything touches a record.

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::testing {

class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // <home>/Library/Preferences/com.vantrel.korvel under the built-in names.
    std::filesystem::path preferences() const;

  private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Replaces a file's content (creating folders as needed).
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace korvel::testing
