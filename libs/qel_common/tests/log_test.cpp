/*
 * Checks that log arguments are formatted only when a logger is installed and the level is
 * enabled, and that a captured record carries its message, target, level and source position.
 * Counted raises an outside counter each time it is formatted, which makes skipped formatting
 * visible.
 */
#include "qel_common/src/log.h"

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"

namespace {

constexpr std::string_view LOG_TARGET = "qel_common::log_test";

struct Counted {
    int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& c, format_context& ctx) const {
        // c is const but the int it points to is not, so the count can be raised here.
        ++*c.formats;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

using qel_common::log::Level;

TEST(Log, NothingIsFormattedWithoutALogger) {
    auto previous = qel_common::log::replace_logger(nullptr);
    // The most permissive level is set so that only the missing logger can be what prevents
    // formatting.
    qel_common::log::set_max_level(Level::Trace);
    int formats = 0;
    QLOG_ERROR("{}", Counted{&formats});
    EXPECT_EQ(formats, 0);
    qel_common::log::replace_logger(previous);
}

TEST(Log, RecordsAboveTheMaximumAreNotFormatted) {
    korvel::testing::LogCapture capture(Level::Info);
    int formats = 0;
    QLOG_DEBUG("{}", Counted{&formats});
    QLOG_INFO("kept {}", Counted{&formats});
    EXPECT_EQ(formats, 1);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "kept counted");
    EXPECT_EQ(records[0].target, "qel_common::log_test");
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_NE(records[0].file.find("log_test.cpp"), std::string::npos);
    EXPECT_GT(records[0].line, 0u);
}

TEST(Log, LevelNames) {
    EXPECT_EQ(qel_common::log::level_name(Level::Error), "ERROR");
    EXPECT_EQ(qel_common::log::level_name(Level::Warn), "WARN");
    EXPECT_EQ(qel_common::log::level_name(Level::Trace), "TRACE");
}

}  // namespace
