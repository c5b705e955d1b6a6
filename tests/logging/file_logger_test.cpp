#include "src/logging/file_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <set>

#include "testsupport/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using libkorvel::logging::FileLogConfig;
using libkorvel::logging::FileLogWriter;
using libkorvel::logging::LogTime;
using qel_common::log::Level;
using qel_common::log::Record;

// Local time fixed at UTC+2 for the life of a test, so dates and offsets are known.
class FixedZone {
  public:
    // POSIX counts TZ offsets westward, so "XST-2" means UTC+2 and "XST+3:30" means UTC-3:30.
    // tzset() makes the C library take up the changed variable.
    explicit FixedZone(const char* tz) {
        if (const char* old = getenv("TZ"))
            previous_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~FixedZone() {
        // An unset TZ left previous_ empty, so it is removed again instead of being set to an
        // empty text.
        if (previous_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", previous_.c_str(), 1);
        }
        tzset();
    }

  private:
    // A copy, since the text getenv() points to may be changed by the setenv() that follows.
    std::string previous_;
};

// 2024-05-06 07:08:09.123456 at UTC+2.
const LogTime kMorning = LogTime(seconds(1714972089) + microseconds(123456));

TEST(RecordLine, Format) {
    struct Case {
        const char* zone;
        Record record;
        const char* line;
    };
    // The same instant, 05:08:09 UTC, is written in three zones: 07:08:09 at +02:00, 01:38:09 at
    // -03:30 and 05:08:09 at +00:00. An empty source file becomes <unnamed>, and an empty message
    // still leaves the space before the line end.
    const Case cases[] = {
        {"XST-2",
         {Level::Info, "libkorvel::platform::macos", "src/platform/macos/service.cpp", 42,
          "Username: ann"},
         "[2024-05-06 07:08:09.123456 +02:00] INFO [src/platform/macos/service.cpp:42] Username: "
         "ann\n"},
        {"XST+3:30",
         {Level::Error, "t", "a.cpp", 7, "boom"},
         "[2024-05-06 01:38:09.123456 -03:30] ERROR [a.cpp:7] boom\n"},
        {"UTC0",
         {Level::Trace, "t", "", 0, ""},
         "[2024-05-06 05:08:09.123456 +00:00] TRACE [<unnamed>:0] \n"},
        // A value holding a line break cannot forge a second record.
        {"UTC0",
         {Level::Info, "t", "a.cpp", 1,
          "server x\n[2024-05-06 05:08:09.123456 +00:00] ERROR [a.cpp:1] forged\r\t\"q\""},
         "[2024-05-06 05:08:09.123456 +00:00] INFO [a.cpp:1] server x\\n[2024-05-06 "
         "05:08:09.123456 +00:00] ERROR [a.cpp:1] forged\\r\\t\"q\"\n"},
    };
    for (const auto& c : cases) {
        // Built anew in each round, before the time is converted, and destroyed at its end, so one
        // case's zone does not reach the next.
        FixedZone zone(c.zone);
        EXPECT_EQ(libkorvel::logging::format_record_line(
                      c.record, libkorvel::logging::to_local_time(kMorning)),
                  c.line);
    }
}

class FileLoggerTest : public ::testing::Test {
  protected:
    FileLoggerTest() : zone_("XST-2") {
        folder_ = home_.path() / "Library/Logs/korvel/service";
        now_ = kMorning;
    }

    FileLogConfig config() {
        FileLogConfig c;
        c.folder = folder_;
        c.base_name = "service";
        // Captures the fixture, so a writer must not outlive the test that opened it.
        c.clock = [this] { return now_.load(); };
        return c;
    }

    std::shared_ptr<FileLogWriter> open() {
        auto writer = FileLogWriter::open(config());
        // Not an ASSERT, which cannot be used in a function that returns a value. Callers test the
        // returned pointer instead.
        EXPECT_TRUE(writer.ok()) << writer.error().message();
        return writer.ok() ? *writer : nullptr;
    }

    static void log(FileLogWriter& writer, std::string_view message) {
        writer.write(Record{Level::Info, "libkorvel::ipc", "src/x.cpp", 1, message});
    }

    fs::path current() const { return folder_ / "service_rCURRENT.log"; }
    std::string file(std::string_view name) const {
        return korvel::testing::read_file(folder_ / name);
    }

    std::set<std::string> names() const {
        // A set, because the order in which a directory is listed is unspecified.
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder_))
            out.insert(entry.path().filename());
        return out;
    }

    // Declared first and so destroyed last, after the other members.
    korvel::testing::TempHome home_;
    FixedZone zone_;
    fs::path folder_;
    // Atomic, so that a writer's thread may read the time while the test sets it.
    std::atomic<LogTime> now_;
};

// Fills the folder with 40 rotated files, one a day in May and June 2024, and files that only look
// similar. Returns what should remain once 31 rotated files are kept and one more is added: the
// 30 newest seeded ones, the look-alikes and the current file.
std::set<std::string> seed_rotated_files(const fs::path& folder) {
    std::set<std::string> remaining{"service_rCURRENT.log"};
    for (int i = 0; i < 40; ++i) {
        // Indexes 0 to 27 give May 1 to 28, and 28 to 39 give June 1 to 12. Limiting the day to 28
        // keeps the dates valid, and the names rise in age order.
        const std::string name =
            fmt::format("service_r2024-{:02}-{:02}_12-00-00.log", 5 + i / 28, 1 + i % 28);
        korvel::testing::write_file(folder / name, "x");
        // Drops the ten oldest, May 1 to 10. With one file added later, 30 seeded files plus that
        // one make the 31 kept.
        if (i >= 10)
            remaining.insert(name);
    }
    // Each misses the pattern in its own way: no timestamp, another base name, another extension,
    // or no likeness at all. The two dated 2020 are older than the seeded files, so a loose match
    // would delete them first.
    for (const char* other : {"service_rgarbage.log", "other_r2020-01-01_00-00-00.log",
                              "service_r2020-01-01_00-00-00.txt", "notes.log"}) {
        korvel::testing::write_file(folder / other, "keep");
        remaining.insert(other);
    }
    return remaining;
}

TEST_F(FileLoggerTest, EveryRecordIsInTheFileWhenLogged) {
    auto writer = open();
    ASSERT_TRUE(writer);
    log(*writer, "first");
    // Read while the writer is still open and without a flush, so the line must have reached the
    // file by the time the write returned.
    EXPECT_EQ(korvel::testing::read_file(current()),
              "[2024-05-06 07:08:09.123456 +02:00] INFO [src/x.cpp:1] first\n");
    now_ = kMorning + seconds(1);
    log(*writer, "second");
    EXPECT_EQ(korvel::testing::read_file(current()),
              "[2024-05-06 07:08:09.123456 +02:00] INFO [src/x.cpp:1] first\n"
              "[2024-05-06 07:08:10.123456 +02:00] INFO [src/x.cpp:1] second\n");
}

TEST_F(FileLoggerTest, CurrentFileOfAnEarlierProcessIsMovedAside) {
    korvel::testing::write_file(current(), "earlier process\n");
    {
        auto writer = open();
        ASSERT_TRUE(writer);
        log(*writer, "new");
    }
    // The name carries the clock's time at opening, 07:08:09, not the time at which the old file
    // was really written.
    EXPECT_EQ(file("service_r2024-05-06_07-08-09.log"), "earlier process\n");
    EXPECT_EQ(korvel::testing::read_file(current()).find("earlier"), std::string::npos);

    // A restart within the same second gets a name of its own.
    auto again = open();
    ASSERT_TRUE(again);
    // The clock has not moved, so the file holding "new" would get the name already taken; it gets
    // the suffix _1, and the first file stays as it was.
    EXPECT_EQ(names(),
              (std::set<std::string>{"service_rCURRENT.log", "service_r2024-05-06_07-08-09.log",
                                     "service_r2024-05-06_07-08-09_1.log"}));
    EXPECT_NE(file("service_r2024-05-06_07-08-09_1.log").find("] INFO [src/x.cpp:1] new"),
              std::string::npos);
}

// A second writer on the same folder (another process, or the hardware-codec check's copy)
// finds the current file held: it appends there and never moves, rotates or prunes, not even
// across midnight. When the holder rotates, the other's next line follows the name.
TEST_F(FileLoggerTest, AWriterBesideTheHolderAppendsAndFollowsItsRotation) {
    const std::set<std::string> pruned = seed_rotated_files(folder_);
    std::set<std::string> seeded = names();
    seeded.insert("service_rCURRENT.log");
    now_ = LogTime(seconds(1719871199));  // 2024-07-01 23:59:59 local
    auto holder = open();
    ASSERT_TRUE(holder);
    log(*holder, "holder");
    auto other = open();
    ASSERT_TRUE(other);
    log(*other, "other");
    now_ = LogTime(seconds(1719871201));  // 2024-07-02 00:00:01
    log(*other, "other after midnight");
    EXPECT_EQ(names(), seeded);
    const std::string day_one =
        "[2024-07-01 23:59:59.000000 +02:00] INFO [src/x.cpp:1] holder\n"
        "[2024-07-01 23:59:59.000000 +02:00] INFO [src/x.cpp:1] other\n"
        "[2024-07-02 00:00:01.000000 +02:00] INFO [src/x.cpp:1] other after midnight\n";
    EXPECT_EQ(korvel::testing::read_file(current()), day_one);

    log(*holder, "holder after midnight");
    log(*other, "other on the new day");
    EXPECT_EQ(file("service_r2024-07-02_00-00-01.log"), day_one);
    EXPECT_EQ(korvel::testing::read_file(current()),
              "[2024-07-02 00:00:01.000000 +02:00] INFO [src/x.cpp:1] holder after midnight\n"
              "[2024-07-02 00:00:01.000000 +02:00] INFO [src/x.cpp:1] other on the new day\n");
    // Only the holder's rotation pruned.
    std::set<std::string> expected = pruned;
    expected.insert("service_r2024-07-02_00-00-01.log");
    EXPECT_EQ(names(), expected);
}

// The lock goes with the holder: the next writer to open takes it and moves the file aside, and a
// writer still appending follows the name into the fresh file.
TEST_F(FileLoggerTest, TheNextWriterHoldsOnceTheHolderIsGone) {
    auto holder = open();
    ASSERT_TRUE(holder);
    auto other = open();
    ASSERT_TRUE(other);
    log(*holder, "first holder");
    holder.reset();
    now_ = kMorning + seconds(1);
    auto next = open();
    ASSERT_TRUE(next);
    log(*other, "other");
    EXPECT_EQ(file("service_r2024-05-06_07-08-10.log"),
              "[2024-05-06 07:08:09.123456 +02:00] INFO [src/x.cpp:1] first holder\n");
    EXPECT_EQ(korvel::testing::read_file(current()),
              "[2024-05-06 07:08:10.123456 +02:00] INFO [src/x.cpp:1] other\n");

    now_ = kMorning + hours(24);
    log(*next, "next day");
    EXPECT_EQ(names(),
              (std::set<std::string>{"service_rCURRENT.log", "service_r2024-05-06_07-08-10.log",
                                     "service_r2024-05-07_07-08-09.log"}));
}

TEST_F(FileLoggerTest, RotatesWhenTheLocalDateChanges) {
    now_ = LogTime(seconds(1715032799));  // 2024-05-06 23:59:59 local
    auto writer = open();
    ASSERT_TRUE(writer);
    log(*writer, "before midnight");
    // Two seconds later, but on the next local date. The next record triggers the rotation, which
    // is why the moved file is named 00-00-01 while its content is from the day before.
    now_ = LogTime(seconds(1715032801));  // 2024-05-07 00:00:01
    log(*writer, "after midnight");
    // One minute further on the same date, so the record is appended without another rotation.
    now_ = LogTime(seconds(1715032861));
    log(*writer, "same day");

    EXPECT_EQ(names(),
              (std::set<std::string>{"service_rCURRENT.log", "service_r2024-05-07_00-00-01.log"}));
    EXPECT_EQ(file("service_r2024-05-07_00-00-01.log"),
              "[2024-05-06 23:59:59.000000 +02:00] INFO [src/x.cpp:1] before midnight\n");
    EXPECT_EQ(korvel::testing::read_file(current()),
              "[2024-05-07 00:00:01.000000 +02:00] INFO [src/x.cpp:1] after midnight\n"
              "[2024-05-07 00:01:01.000000 +02:00] INFO [src/x.cpp:1] same day\n");
}

TEST_F(FileLoggerTest, KeepsTheNewestRotatedFiles) {
    // Retention must end with the same files whether it runs inline or on the clean-up thread.
    for (bool with_thread : {false, true}) {
        SCOPED_TRACE(with_thread);
        fs::remove_all(folder_);
        std::set<std::string> expected = seed_rotated_files(folder_);
        now_ = LogTime(seconds(1719835200));  // 2024-07-01 14:00:00 local
        auto writer = open();
        ASSERT_TRUE(writer);
        if (with_thread)
            writer->start_cleanup_thread();
        log(*writer, "day one");
        // Exactly one day later, 14:00:00 on July 2, so the next record rotates the file that
        // holds "day one".
        now_ = LogTime(seconds(1719835200 + 86400));
        log(*writer, "day two");
        // Joins the clean-up thread, which has then done its work.
        writer->shutdown();

        // 30 seeded files and the one just rotated: 31, oldest gone; look-alikes untouched.
        expected.insert("service_r2024-07-02_14-00-00.log");
        EXPECT_EQ(names(), expected);
    }
}

TEST_F(FileLoggerTest, MoveAsideAtStartAlsoAppliesRetention) {
    std::set<std::string> expected = seed_rotated_files(folder_);
    korvel::testing::write_file(current(), "earlier\n");
    now_ = LogTime(seconds(1719835200));  // 2024-07-01 14:00:00 local
    auto writer = open();
    ASSERT_TRUE(writer);
    expected.insert("service_r2024-07-01_14-00-00.log");
    // Checked without a shutdown or a clean-up thread, so the 41 rotated files must be down to 31
    // by the time open() returns.
    EXPECT_EQ(names(), expected);
}

TEST_F(FileLoggerTest, WritingGoesOnAfterTheHandleIsDropped) {
    qel_common::log::Level level = Level::Info;
    libkorvel::logging::LogSpec spec;
    spec.default_level = level;
    auto writer = open();
    ASSERT_TRUE(writer);
    writer->start_cleanup_thread();
    // The test and the logger share the writer, so the end of the short-lived handle below does
    // not destroy it; what counts is that writing still works afterwards.
    libkorvel::logging::FileLogger logger(spec, writer);
    { libkorvel::logging::LoggerHandle handle(writer); }
    now_ = kMorning + hours(30);  // the next day: a rotation with inline clean-up
    logger.log(Record{Level::Info, "libkorvel::ipc", "a.cpp", 3, "much later"});
    // Debug lies below the default level Info, so the exact comparison that follows also shows
    // that filtering still applies.
    logger.log(Record{Level::Debug, "libkorvel::ipc", "a.cpp", 4, "filtered out"});
    EXPECT_EQ(korvel::testing::read_file(current()),
              "[2024-05-07 13:08:09.123456 +02:00] INFO [a.cpp:3] much later\n");
}

}  // namespace
