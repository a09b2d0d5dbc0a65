/*
 * Checks the record of when counting ran, from adding spans in memory to saving and reloading
 * them. Most tests build a record through Add, then compare the merged spans or the seconds no
 * span covers. One distinction runs through the cases: time after the record's first span can be
 * uncounted, while time before it is unknown and reported as no gap. The file tests work in a
 * temporary directory, and the midnight test changes the process's time zone and puts it back.
 */
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/CountingSpans.h"
#include "tests/storage/TempDirectory.h"

namespace {

using Span = CountingSpans::Span;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// Goes through Add rather than setting a list directly, so a case may give spans overlapping or
// out of order and still test the merging.
CountingSpans Of(const std::vector<Span>& spans) {
    CountingSpans record;
    for (const Span& span : spans) {
        record.Add(span.start, span.end);
    }
    return record;
}

// The unnamed stream is closed at the end of the statement, so the text is written out before a
// Load that follows. An existing file is replaced, not appended to.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

struct GapCase {
    const char* name;
    std::vector<Span> spans;
    std::int64_t from;
    std::int64_t to;
    std::int64_t uncounted;
};

// The period is [from, to): a period's start up to now.
const GapCase kGapCases[] = {
    // History from before the record: nothing is called a gap.
    {"no spans", {}, 0, 10 * kDay, 0},
    {"covered whole", {{0, 10 * kDay}}, kDay, 5 * kDay, 0},
    {"one gap between two runs",
     {{0, 2 * kDay}, {4 * kDay + 4 * kHour, 10 * kDay}},
     0,
     10 * kDay,
     2 * kDay + 4 * kHour},
    {"not running now", {{0, 3 * kDay}}, kDay, 5 * kDay, 2 * kDay},
    {"overlapping spans count once",
     {{0, 3 * kDay}, {2 * kDay, 4 * kDay}, {kDay, 2 * kDay}, {6 * kDay, 7 * kDay}},
     0,
     7 * kDay,
     2 * kDay},
    {"span crossing the period start",
     {{-5 * kDay, kDay}, {3 * kDay, 9 * kDay}},
     0,
     9 * kDay,
     2 * kDay},
    // The record began inside the period: the time before it is unknown, not uncounted.
    {"record begins inside the period",
     {{4 * kDay, 6 * kDay}, {7 * kDay, 8 * kDay}},
     0,
     8 * kDay,
     kDay},
    {"now inside a span", {{0, kDay}, {2 * kDay, 20 * kDay}}, 0, 5 * kDay, kDay},
    {"spans all after now (clock set back)", {{10 * kDay, 11 * kDay}}, 0, 5 * kDay, 0},
    {"period not begun", {{0, kDay}}, 5 * kDay, 4 * kDay, 0},
};

class Gaps : public ::testing::TestWithParam<GapCase> {};

// The first span sets where gaps can begin. In the case where the record begins inside the period,
// days 0 to 4 are left out and only day 6 to 7 counts, giving one day. With overlapping spans the
// union is days 0 to 4 and 6 to 7, so two days remain.
TEST_P(Gaps, AreTheTimeNoSpanCoversSinceTheRecordBegan) {
    const GapCase& c = GetParam();
    EXPECT_EQ(Of(c.spans).UncountedSeconds(c.from, c.to), c.uncounted);
}

INSTANTIATE_TEST_SUITE_P(CountingSpans, Gaps, ::testing::ValuesIn(kGapCases),
                         [](const ::testing::TestParamInfo<GapCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // GoogleTest accepts only letters, digits and underscores in
                                 // these names, and they must be unique after the replacement. The
                                 // cast matters because isalnum is undefined for a negative char.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(CountingSpans, MergeAndStayBounded) {
    // A run's span grows at each save: one span, not one per save.
    CountingSpans record;
    record.Add(100, 400);
    record.Add(100, 700);
    record.Add(700, 900); // touching
    record.Add(50, 60);
    record.Add(900, 800); // backwards: ignored
    // The spans come back ordered by start, though 50 to 60 was added after the longer run.
    EXPECT_EQ(record.Spans(), (std::vector<Span>{{50, 60}, {100, 900}}));

    CountingSpans many;
    // Spans of 10 seconds, 100 apart, never touch, so none merge. Ten too many push out those
    // starting at 0 to 900. Up to 1110, only 1010 to 1100 is then uncounted: 90 seconds.
    for (std::int64_t i = 0; i < std::int64_t(CountingSpans::kMaxSpans) + 10; ++i) {
        many.Add(i * 100, i * 100 + 10);
    }
    ASSERT_EQ(many.Spans().size(), CountingSpans::kMaxSpans);
    EXPECT_EQ(many.Spans().front().start, 1000); // the oldest went
    // Dropped spans make their time unknown, not uncounted.
    EXPECT_EQ(many.UncountedSeconds(0, 1110), 90);
}

TEST(CountingSpans, TextsSayWholeHoursFromAnHour) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, ""},
        {kHour - 1, ""},
        {kHour, "1 hour"},
        {5 * kHour + 59 * 60, "5 hours"},
        {kDay, "1 day"},
        {2 * kDay + 4 * kHour + 10, "2 days 4 hours"},
        {kDay + kHour, "1 day 1 hour"},
    };
    // Parts of an hour are cut off, not rounded: 5 hours 59 minutes reads as 5 hours. A zero part
    // is left out.
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(CountingSpans::DurationText(seconds), text) << seconds;
    }
    EXPECT_EQ(CountingSpans::GapText(2 * kDay + 4 * kHour),
              "Ratewick did not run for 2 days 4 hours this period");
    EXPECT_EQ(CountingSpans::GapText(kHour - 1), "");
}

TEST(CountingSpans, PeriodStartsAtLocalMidnight) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards the pointer serves
    // only to tell an unset variable from a set one.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "XYZ-1", 1); // one hour east of UTC, no tz database needed
    ::tzset();
    // 2026-12-01 00:00 at UTC+1 is 2026-11-30 23:00 UTC.
    EXPECT_EQ(CountingSpans::LocalDayStart(CalendarDay{2026, 12, 1}), 1796079600);
    // Coverage ends one day into the period and now is three days in, which leaves two days.
    const CountingSpans record = Of({{1796079600 - kDay, 1796079600 + kDay}});
    EXPECT_EQ(record.UncountedInPeriod(CalendarDay{2026, 12, 1}, 1796079600 + 3 * kDay), 2 * kDay);
    old != nullptr ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
}

TEST(CountingSpans, FileIsBesideTheProfilesDirectory) {
    EXPECT_EQ(CountingSpans::PathBeside("profiles/"), "counting-spans");
    EXPECT_EQ(CountingSpans::PathBeside("/home/u/.local/share/ratewick/profiles/"),
              "/home/u/.local/share/ratewick/counting-spans");
    EXPECT_EQ(CountingSpans::PathBeside("/data/profiles"), "/data/counting-spans");
}

TEST(CountingSpans, FileRoundTrip) {
    TempDirectory directory;
    const std::string path = directory.Prefix() + "counting-spans";
    std::string reason;
    // Starts with a span to show that loading an absent file succeeds and also clears what was
    // held.
    CountingSpans missing = Of({{1, 2}});
    ASSERT_TRUE(missing.Load(path, reason)) << reason;
    EXPECT_TRUE(missing.Spans().empty());

    const CountingSpans written = Of({{1796079600, 1796170000}, {1796200000, 1796300000}});
    ASSERT_TRUE(written.Save(path, reason)) << reason;
    CountingSpans read;
    ASSERT_TRUE(read.Load(path, reason)) << reason;
    EXPECT_EQ(read.Spans(), written.Spans());
    int files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(directory.Path())) {
        ++files;
    }
    EXPECT_EQ(files, 1) << "no temporary file is left";
    EXPECT_FALSE(written.Save(directory.Prefix() + "missing/counting-spans", reason));
    EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
}

TEST(CountingSpans, DamageMakesEarlierTimeUnknownNotUncounted) {
    TempDirectory directory;
    const std::string path = directory.Prefix() + "counting-spans";
    std::string reason;
    // A damaged line may have hidden a span: what came before it is dropped, what came after
    // is kept.
    Write(path, "# header\n100\t200\n300\t4x0\n\n500\t600\n700\t650\n800\t900\n");
    CountingSpans record;
    // The unreadable 4x0 line drops 100 to 200, then the backwards 700 to 650 drops 500 to 600,
    // leaving the last span.
    ASSERT_TRUE(record.Load(path, reason)) << reason;
    EXPECT_EQ(record.Spans(), (std::vector<Span>{{800, 900}}));

    // A negative start is damage in a file, although Add takes one in the gap cases.
    Write(path, "1000\t2000\n-5\t7\n");
    ASSERT_TRUE(record.Load(path, reason)) << reason;
    EXPECT_TRUE(record.Spans().empty());

    // Not a file of ours at all: refused, nothing known.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_FALSE(record.Load(path, reason));
    EXPECT_TRUE(record.Spans().empty());
    EXPECT_NE(reason.find("counting record"), std::string::npos) << reason;
}

} // namespace
