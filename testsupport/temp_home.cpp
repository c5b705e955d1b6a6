#include "testsupport/temp_home.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "qel_common/src/config/config.h"

namespace korvel::testing {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* home = getenv("HOME"))
        previous_ = home;
    setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    // A key pair generated during the test is stored on a thread of its own; it reads HOME when it
    // writes, so it must finish while HOME still points here.
    (void)qel_common::config::wait_for_key_pair_stores_for_tests(std::chrono::seconds(10));
    if (previous_) {
        setenv("HOME", previous_->c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempHome::preferences() const {
    return path_ / "Library/Preferences/com.vantrel.korvel";
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace korvel::testing
