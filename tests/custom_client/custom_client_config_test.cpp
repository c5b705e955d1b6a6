// Applying a signed custom client configuration to the application name and the option layers.

#include "src/custom_client/custom_client_config.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "qel_common/src/config/config_paths.h"
#include "qel_common/src/config/option_layers.h"
#include "testsupport/custom_config_signer.h"
#include "testsupport/log_capture.h"
#include "testsupport/option_layer_fixture.h"
#include "testsupport/temp_home.h"

namespace libkorvel::common {
namespace {

namespace config = qel_common::config;
using korvel::testing::LogCapture;
using korvel::testing::sign_custom_config;
using Map = qel_common::StringMap;

Map layer(config::OptionLayer& layer) {
    std::shared_lock lock(layer.mutex);
    return layer.map;
}

// Every test starts and ends with empty layers and the built-in application name, so the cases
// also hold when the whole binary runs in one process.
class CustomConfig : public ::testing::Test {
  protected:
    static bool everything_untouched() {
        for (config::OptionLayer* l : korvel::testing::all_option_layers()) {
            if (!layer(*l).empty())
                return false;
        }
        return config::app_name() == "korvel";
    }

    korvel::testing::TempHome home;
    korvel::testing::OptionLayerScope layers;
};

// A document that would change the name and every kind of layer if it were applied.
constexpr std::string_view FULL_DOCUMENT =
    R"({"app-name":"Other","default-settings":{"enable-keyboard":"N","lang":"fr"},)"
    R"("override-settings":{"view-only":"Y","disable-unlock-pin":"Y"},"password":"p"})";

struct RejectedCase {
    const char* name;
    std::string text;
    const char* log_line;
};

// Shown by its name where a listing prints the parameter.
void PrintTo(const RejectedCase& c, std::ostream* out) {
    *out << c.name;
}

class CustomConfigRejected : public CustomConfig,
                             public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(CustomConfigRejected, ChangesNothing) {
    LogCapture logs;
    apply_custom_client_config(GetParam().text);
    EXPECT_TRUE(everything_untouched());
    ASSERT_EQ(logs.messages(), std::vector<std::string>{GetParam().log_line});
    EXPECT_EQ(logs.records()[0].target, "libkorvel::common");
    EXPECT_EQ(logs.records()[0].level, qel_common::log::Level::Error);
}

std::string with_line_break(std::string text) {
    return text.insert(text.size() / 2, "\n");
}

// A signed text with its first "/" written as the byte 0xC0, which a lenient decoder reads as
// "/" again. White space inside the document changes the signature until one holds a "/".
std::string with_slash_as_high_byte(std::string document) {
    for (;;) {
        std::string text = sign_custom_config(document);
        if (const size_t at = text.find('/'); at != std::string::npos)
            return text.replace(at, 1, "\xC0");
        document.insert(1, " ");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CustomConfigRejected,
    ::testing::Values(
        RejectedCase{"signed_with_another_key",
                     sign_custom_config(FULL_DOCUMENT, korvel::testing::random_signing_key()),
                     "Failed to dec custom client config"},
        RejectedCase{"line_break_inside_base64", with_line_break(sign_custom_config(FULL_DOCUMENT)),
                     "Failed to decode custom client config"},
        RejectedCase{"slash_written_as_a_high_byte",
                     with_slash_as_high_byte(std::string(FULL_DOCUMENT)),
                     "Failed to decode custom client config"},
        RejectedCase{"shorter_than_a_signature", "QUJD", "Failed to dec custom client config"},
        RejectedCase{"array_instead_of_object", sign_custom_config(R"([{"app-name":"Other"}])"),
                     "Failed to parse custom client config"},
        RejectedCase{"text_after_the_object",
                     sign_custom_config(std::string(FULL_DOCUMENT) + " {}"),
                     "Failed to parse custom client config"},
        RejectedCase{"malformed_member", sign_custom_config(R"({"app-name":"Other","x":01})"),
                     "Failed to parse custom client config"},
        RejectedCase{"not_utf8", sign_custom_config("{\"app-name\":\"\xC0\xAF\"}"),
                     "Failed to parse custom client config"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CustomConfig, PublicKeyThatIsNotThirtyTwoBytesRejectsTheFile) {
    LogCapture logs;
    apply_custom_client_config(sign_custom_config(FULL_DOCUMENT), "QUJD");
    EXPECT_TRUE(everything_untouched());
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"Failed to parse public key of custom client"});
}

#ifdef KORVEL_TRUSTS_TEST_SIGNING_KEY

TEST_F(CustomConfig, AppNameWithASpaceMovesEveryPath) {
    apply_custom_client_config(sign_custom_config(R"({"app-name":"My App"})"));
    EXPECT_EQ(config::app_name(), "My App");
    const auto prefs = home.path() / "Library/Preferences/com.vantrel.My-App";
    EXPECT_EQ(config::config_file_path(""), prefs / "My App.toml");
    EXPECT_EQ(config::config_file_path("2"), prefs / "My App2.toml");
    EXPECT_EQ(config::log_folder(), home.path() / "Library/Logs/My App");
    // Only the name changed: no layer was filled.
    for (config::OptionLayer* l : korvel::testing::all_option_layers())
        EXPECT_TRUE(layer(*l).empty());
}

TEST_F(CustomConfig, SectionsAndPresetsFillTheirLayers) {
    apply_custom_client_config(sign_custom_config(R"({
        "default-settings": {"view-only": "Y", "enable-keyboard": "Y", "lang": "fr",
                             "disable-unlock-pin": "Y", "touch-mode": "Y", "enable-audio": 1},
        "override-settings": {"enable-keyboard": "N", "disable-unlock-pin": "N",
                              "enable-clipboard": true},
        "password": "preset", "timeout": 5, "flag": false, "nested": {"a": "b"}
    })"));
    EXPECT_EQ(config::app_name(), "korvel");
    EXPECT_EQ(layer(config::default_display_map()), (Map{{"view_only", "Y"}, {"touch-mode", "Y"}}));
    EXPECT_EQ(layer(config::default_local_map()), (Map{{"lang", "fr"}}));
    EXPECT_EQ(layer(config::default_settings_map()), (Map{{"enable-keyboard", "Y"}}));
    EXPECT_EQ(layer(config::override_settings_map()), (Map{{"enable-keyboard", "N"}}));
    EXPECT_TRUE(layer(config::override_display_map()).empty());
    EXPECT_TRUE(layer(config::override_local_map()).empty());
    // Both sections write the fixed layer; the override section comes second and wins.
    EXPECT_EQ(layer(config::fixed_settings_map()), (Map{{"disable-unlock-pin", "N"}}));
    // Only string members become presets; the sections never do.
    EXPECT_EQ(layer(config::preset_values_map()), (Map{{"password", "preset"}}));
}

TEST_F(CustomConfig, SectionOfTheWrongTypeIsIgnoredAndNotAPreset) {
    apply_custom_client_config(sign_custom_config(
        R"({"default-settings":"enable-keyboard","override-settings":[],"app-name":7,"k":"v"})"));
    EXPECT_EQ(config::app_name(), "korvel");
    EXPECT_EQ(layer(config::preset_values_map()), (Map{{"k", "v"}}));
    EXPECT_TRUE(layer(config::default_settings_map()).empty());
    EXPECT_TRUE(layer(config::override_settings_map()).empty());
}

// A name that is not one path component would carry every path the service forms, the socket
// folder that a root service makes its own among them, out of its place: it is ignored, and the
// rest of the file still applies.
TEST_F(CustomConfig, AnAppNameThatIsNotOnePathComponentIsIgnored) {
    for (const char* name : {"..", ".", "../tmp/elsewhere", "a/b", "/", "x\\u0000y"}) {
        SCOPED_TRACE(name);
        apply_custom_client_config(
            sign_custom_config(std::string(R"({"app-name":")") + name + R"(","k":"v"})"));
        EXPECT_EQ(config::app_name(), "korvel");
        EXPECT_EQ(layer(config::preset_values_map()), (Map{{"k", "v"}}));
    }
    // Dots inside a name are no climb.
    apply_custom_client_config(sign_custom_config(R"({"app-name":"..Acme.."})"));
    EXPECT_EQ(config::app_name(), "..Acme..");
}

TEST_F(CustomConfig, LaterDuplicateMemberWins) {
    apply_custom_client_config(sign_custom_config(
        R"({"app-name":"First","app-name":"Second","default-settings":{"lang":"a","lang":"b"}})"));
    EXPECT_EQ(config::app_name(), "Second");
    EXPECT_EQ(layer(config::default_local_map()), (Map{{"lang", "b"}}));
}

class CustomConfigFile : public CustomConfig {
  protected:
    std::filesystem::path executable() const { return home.path() / "App/Contents/MacOS/service"; }
    void write(std::string_view content) {
        korvel::testing::write_custom_config(executable().parent_path(), content);
    }
};

TEST_F(CustomConfigFile, MissingFileIsSilent) {
    LogCapture logs;
    load_custom_client_config_for(executable());
    EXPECT_TRUE(everything_untouched());
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(CustomConfigFile, FolderInPlaceOfTheFileIsSilent) {
    std::filesystem::create_directories(executable().parent_path() / "../Resources/custom.txt");
    LogCapture logs;
    load_custom_client_config_for(executable());
    EXPECT_TRUE(everything_untouched());
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(CustomConfigFile, WhiteSpaceAroundTheTextIsAccepted) {
    write("\r\n \t" + sign_custom_config(R"({"app-name":"Spaced"})") + "\n\n\xE3\x80\x80");
    load_custom_client_config_for(executable());
    EXPECT_EQ(config::app_name(), "Spaced");
}

TEST_F(CustomConfigFile, SymbolicLinkToTheFileIsFollowed) {
    const std::filesystem::path target = home.path() / "signed.txt";
    korvel::testing::write_file(target, sign_custom_config(R"({"app-name":"Linked"})"));
    const std::filesystem::path link = executable().parent_path() / "../Resources/custom.txt";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
    load_custom_client_config_for(executable());
    EXPECT_EQ(config::app_name(), "Linked");
}

TEST_F(CustomConfigFile, FileThatIsNotUtf8IsReportedAndIgnored) {
    write(sign_custom_config(R"({"app-name":"Other"})") + "\xFF");
    LogCapture logs;
    load_custom_client_config_for(executable());
    EXPECT_TRUE(everything_untouched());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Failed to read custom client config"});
}

#endif  // KORVEL_TRUSTS_TEST_SIGNING_KEY

}  // namespace
}  // namespace libkorvel::common
