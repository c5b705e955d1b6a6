// Another user floods the real service with connections that it refuses: 16 processes, each
// connecting again as soon as its last connection was closed, for 10 seconds. A root client on
// a connection of its own gets every reply while the flood goes on, each one after refusals that
// came after the reply before it; the refusal lines in the log stay within their bound, and the
// lines that count the left-out ones account for every refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/ipc/wire/ipc_server.h"
#include "testsupport/isolated_service.h"
#include "testsupport/refused_flood.h"
#include "testsupport/throwaway_user.h"

namespace korvel::e2e {
namespace {

using korvel::testing::IsolatedService;
using korvel::testing::RefusedFlood;
using korvel::testing::request;
using korvel::testing::ThrowawayUser;
using namespace std::chrono_literals;

constexpr int kFloodProcesses = 16;
constexpr auto kFloodDuration = 10s;
const std::string kRefusalLine = "Refused ipc connection from uid ";
const std::string kLeftOutLine = "Refused ipc connections not logged in the last second: ";

// The seconds since the epoch of a log line's time stamp ("[2024-05-06 07:08:09.123456 +02:00]"),
// its offset left aside: the lines compared here come from one run on one machine.
double line_time(const std::string& line) {
    std::tm fields{};
    double seconds = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%lf", &fields.tm_year, &fields.tm_mon,
                    &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &seconds) != 6)
        return -1;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    return static_cast<double>(::timegm(&fields)) + seconds;
}

struct LogFigures {
    size_t refusal_lines = 0;
    size_t left_out_lines = 0;
    uint64_t left_out = 0;
    double first = 0;  // time stamps of the first and the last refusal line
    double last = 0;
};

LogFigures figures_of(const std::string& log) {
    LogFigures figures;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(kRefusalLine) != std::string::npos) {
            const double time = line_time(line);
            if (figures.refusal_lines++ == 0)
                figures.first = time;
            figures.last = time;
        } else if (const size_t at = line.find(kLeftOutLine); at != std::string::npos) {
            ++figures.left_out_lines;
            figures.left_out += std::stoull(line.substr(at + kLeftOutLine.size()));
        }
    }
    return figures;
}

TEST(RefusedFlood, ARootClientGetsEveryReplyAndTheRefusalLinesStayWithinTheirBound) {
    ThrowawayUser user;
    if (!user.available())
        GTEST_SKIP() << user.why_not();
    IsolatedService service;
    auto root = service.connect();
    ASSERT_TRUE(root) << service.console_text();

    RefusedFlood flood(user, service.socket_path(), kFloodProcesses);
    ASSERT_TRUE(flood.started());
    // Each request goes out once the flood has had a refusal since the reply before it, so the
    // replies and the refusals alternate; every reply must come while the flood goes on.
    size_t replies = 0;
    size_t unanswered = 0;
    uint64_t refused_at_last_reply = 0;
    const auto end = std::chrono::steady_clock::now() + kFloodDuration;
    while (std::chrono::steady_clock::now() < end) {
        while (flood.refused() == refused_at_last_reply && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        if (!request(*root, R"({"t":"NatType"})")) {
            ++unanswered;
            break;
        }
        ++replies;
        refused_at_last_reply = flood.refused();
    }
    // Refusals after the last reply: the flood went on while the client was answered.
    for (int i = 0; i < 100 && flood.refused() == refused_at_last_reply; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(flood.refused(), refused_at_last_reply) << "the flood was over before the reply";
    flood.stop();

    EXPECT_EQ(unanswered, 0u) << "after " << replies << " replies";
    EXPECT_GT(replies, 0u);
    EXPECT_EQ(flood.answered(), 0u);
    EXPECT_EQ(flood.stalled(), 0u);

    // The line for the last second's left-out refusals comes once that second is over.
    LogFigures figures;
    for (int i = 0; i < 300; ++i) {
        figures = figures_of(service.log_text());
        if (figures.refusal_lines + figures.left_out >= flood.refused())
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(figures.refusal_lines + figures.left_out, flood.refused());
    // A second starts with a refusal at least a second after the last one started, so the lines
    // between the first and the last refusal line span at most this many seconds.
    const double seconds = std::ceil(figures.last - figures.first) + 1;
    EXPECT_LE(static_cast<double>(figures.refusal_lines),
              static_cast<double>(libkorvel::ipc::kRefusalLinesPerSecond) * seconds);
    EXPECT_LE(static_cast<double>(figures.left_out_lines), seconds + 1);
    std::printf(
        "%zu replies, %llu refused connections, %zu refusal lines, %zu count lines over "
        "%.1f s of the log\n",
        replies, static_cast<unsigned long long>(flood.refused()), figures.refusal_lines,
        figures.left_out_lines, figures.last - figures.first);
}

}  // namespace
}  // namespace korvel::e2e
