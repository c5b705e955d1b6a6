/*
 * Checks the text form of the log filter: level names, module directives joined by commas, and an
 * optional regular expression after a slash. A text goes through parse_log_spec, which returns the
 * spec and collects complaints in an error list, and the spec is then asked which level and module
 * pairs pass. An invalid part costs only itself, while a text refused as a whole yields no spec.
 * The last test reads the same syntax from an environment variable, which is process-wide and is
 * removed again at the end.
 */
#include "src/logging/log_spec.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

using libkorvel::logging::LogSpec;
using libkorvel::logging::LogSpecErrors;
using libkorvel::logging::parse_log_spec;
using qel_common::log::Level;

// For texts that must parse without complaint. The EXPECT checks do not stop the test, so a text
// that fails is reported with its wording and the caller goes on with a default-constructed spec.
LogSpec parse_ok(std::string_view text) {
    LogSpecErrors errors;
    auto spec = parse_log_spec(text, errors);
    EXPECT_TRUE(spec.has_value()) << text;
    EXPECT_TRUE(errors.empty()) << text << ": " << (errors.empty() ? "" : errors[0]);
    return spec.value_or(LogSpec{});
}

TEST(LogSpec, DefaultSpecification) {
    const LogSpec spec = parse_ok(libkorvel::logging::kDefaultLogSpec);
    EXPECT_TRUE(spec.enabled(Level::Debug, "libkorvel::ipc"));
    EXPECT_FALSE(spec.enabled(Level::Trace, "libkorvel::ipc"));
    // Noisy modules have a limit of their own: Warn passes, while Info, the next more verbose
    // level, does not.
    for (const char* noisy : {"http_client", "tls_client::conn", "webrtc_ice", "webrtc_sctp"}) {
        SCOPED_TRACE(noisy);
        EXPECT_FALSE(spec.enabled(Level::Debug, noisy));
        EXPECT_FALSE(spec.enabled(Level::Info, noisy));
        EXPECT_TRUE(spec.enabled(Level::Warn, noisy));
    }
    // The maximum follows the most verbose directive, Debug here, even though the noisy modules
    // stop at Warn.
    EXPECT_EQ(spec.max_level(), Level::Debug);
}

TEST(LogSpec, Directives) {
    struct Case {
        const char* spec;
        Level level;
        const char* target;
        bool enabled;
    };
    // Longest match by example: with libkorvel::ipc=debug,libkorvel=warn the target
    // libkorvel::common matches only the shorter prefix, so Warn passes and Debug does not, while
    // libkorvel::ipc would match both and take debug from the longer one.
    const Case cases[] = {
        {"info", Level::Debug, "libkorvel::ipc", false},
        {"info", Level::Info, "libkorvel::ipc", true},
        {"INFO", Level::Info, "x", true},  // level names in any case
        {"off", Level::Error, "x", false},
        {"", Level::Error, "x", false},  // nothing named: nothing written
        {"libkorvel::ipc=trace", Level::Trace, "libkorvel::ipc", true},
        {"libkorvel::ipc=trace", Level::Error, "qel_common::config", false},
        // Prefix match, longest directive deciding, in either order.
        {"libkorvel=warn,libkorvel::ipc=debug", Level::Debug, "libkorvel::ipc", true},
        {"libkorvel::ipc=debug,libkorvel=warn", Level::Debug, "libkorvel::common", false},
        {"libkorvel::ipc=debug,libkorvel=warn", Level::Warn, "libkorvel::common", true},
        // A bare module and "module=" mean every level of that module.
        {"libkorvel::ipc", Level::Trace, "libkorvel::ipc", true},
        {"libkorvel::ipc=", Level::Trace, "libkorvel::ipc", true},
        // The later of two directives for one module holds.
        {"m=error,m=trace", Level::Trace, "m", true},
        {" info , m = debug ", Level::Debug, "m", true},
        {"info,,", Level::Info, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        SCOPED_TRACE(c.target);
        EXPECT_EQ(parse_ok(c.spec).enabled(c.level, c.target), c.enabled);
    }
}

TEST(LogSpec, InvalidPartsAreReportedAndSkipped) {
    struct Case {
        const char* spec;
        std::vector<std::string> errors;
        Level level_of_m;  // what the rest still says about module "m"
    };
    const Case cases[] = {
        {"m=debug,a=b=c", {"invalid part in log spec 'a=b=c', ignoring it"}, Level::Debug},
        {"m=debug,a b=info",
         {"ignoring invalid part in log spec 'a b' (contains a whitespace)"},
         Level::Debug},
        {"a b,m=info",
         {"ignoring invalid part in log spec 'a b' (contains a whitespace)"},
         Level::Info},
        {"m=loud,info", {"unknown level filter: loud"}, Level::Info},
        {"m=trace,x=1,y=verbose",
         {"unknown level filter: 1", "unknown level filter: verbose"},
         Level::Trace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        LogSpecErrors errors;
        // Errors are expected in the order of the text: m=trace,x=1,y=verbose complains about 1
        // and then about verbose, and m keeps trace.
        auto spec = parse_log_spec(c.spec, errors);
        ASSERT_TRUE(spec);
        EXPECT_EQ(errors, c.errors);
        EXPECT_TRUE(spec->enabled(c.level_of_m, "m"));
        // Level values grow by one towards the more verbose, so Debug plus 1 is Trace. Trace
        // itself is left out because no level lies beyond it.
        if (c.level_of_m != Level::Trace) {
            EXPECT_FALSE(
                spec->enabled(static_cast<Level>(static_cast<int>(c.level_of_m) + 1), "m"));
        }
    }
}

TEST(LogSpec, MessageFilter) {
    // The pattern is searched for inside the message, not matched against the whole of it. In
    // "server restart" the word after "server " begins with "re", so neither alternative fits.
    const LogSpec spec = parse_ok("debug/server (start|stop)");
    EXPECT_TRUE(spec.message_passes("the server start went fine"));
    EXPECT_FALSE(spec.message_passes("server restart"));
    EXPECT_TRUE(spec.enabled(Level::Debug, "x"));

    LogSpecErrors errors;
    // A pattern that does not compile is dropped on its own: messages pass unfiltered and the info
    // level before the slash still holds.
    auto bad = parse_log_spec("info/(unclosed", errors);
    ASSERT_TRUE(bad);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("invalid regex filter - ")) << errors[0];
    EXPECT_TRUE(bad->message_passes("anything"));
    EXPECT_TRUE(bad->enabled(Level::Info, "x"));

    errors.clear();
    EXPECT_FALSE(parse_log_spec("info/a/b", errors));
    EXPECT_EQ(errors,
              std::vector<std::string>{"invalid log spec 'info/a/b' (too many '/'s), ignoring it"});
}

TEST(LogSpec, EnvironmentVariable) {
    struct Case {
        const char* value;  // null: unset
        Level level;
        bool service_enabled;
        const char* error_output;
    };
    // Debug tells the two sources apart: the default lets it through for libkorvel::ipc and info
    // does not, so a pass for info/a/b can only come from the default.
    const Case cases[] = {
        {nullptr, Level::Debug, true, ""},
        {"info", Level::Debug, false, ""},
        {"info", Level::Info, true, ""},
        {"info,m=loud", Level::Info, true, "unknown level filter: loud\n"},
        // A text ignored as a whole leaves the default in force.
        {"info/a/b", Level::Debug, true,
         "invalid log spec 'info/a/b' (too many '/'s), ignoring it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv(libkorvel::logging::kLogSpecVariable, c.value, 1);
        } else {
            unsetenv(libkorvel::logging::kLogSpecVariable);
        }
        // Capturing starts before the call because parse errors go to stderr, one per line, and
        // the caller gets only the spec.
        testing::internal::CaptureStderr();
        const LogSpec spec = libkorvel::logging::log_spec_from_environment();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error_output);
        EXPECT_EQ(spec.enabled(c.level, "libkorvel::ipc"), c.service_enabled);
    }
    // Later tests in the same process would otherwise read the last case's value.
    unsetenv(libkorvel::logging::kLogSpecVariable);
}

}  // namespace
