/*
 * Drives PlanNotices through a plan's life and checks which notices come out and what is
 * remembered of them. Due takes a profile name, a plan and a status, returns the notices now owed,
 * and records them in the `sent` map, so an answer depends on the calls before it. Save and Load
 * carry that map through a text file, and Forget drops one profile from it. The tests cover the
 * order of levels and periods, the file format with odd names and damaged lines, failing paths,
 * and the default path taken from the environment.
 */
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "storage/PlanNotices.h"
#include "tests/storage/TempDirectory.h"

namespace {

using Kind = PlanNotices::Kind;

// A text that Parse refuses becomes a default CalendarDay instead of stopping the test, so the
// dates written in these tests must exist in the calendar.
CalendarDay Day(const char* iso) {
    return CalendarDay::Parse(iso).value_or(CalendarDay{});
}

// Spells the notices in the order Due returned them, so a comparison checks order as well as
// content. No notices give an empty string, which is what silent steps expect.
std::string Names(const std::vector<Kind>& kinds) {
    std::string text;
    for (const Kind kind : kinds) {
        text += kind == Kind::Warning ? "W" : kind == Kind::Allowance ? "A" : "F";
    }
    return text;
}

// One step of a profile's month: what the plan is, where it stands, and what must be sent.
// Restart saves the state and loads it into a fresh object first, as a new run of the program
// (or one after a crash) does.
struct Step {
    const char* what;
    bool restart;
    std::uint64_t limit;
    int warn;
    // One day is enough: PeriodHolding works out both ends of the period from it.
    const char* periodFirst;
    double used;
    const char* runOut; // nullptr: none
    const char* expected;
};

// One PlanNotices object serves the whole table, so each row relies on what the rows before it
// left, and moving or inserting one changes later answers. The levels follow from limit and warn:
// 80% of 1000 is 800, and after the limit becomes 2000 the warning sits at 1600, at 90% it is 1800
// and at 85% it is 1700. A figure equal to a level counts as reaching it.
TEST(PlanNoticesTest, EachLevelOncePerPeriod) {
    // Periods are months; Dec 1..31, Jan 1..31, Feb 1..28.
    const Step steps[] = {
        {"quiet", false, 1000, 80, "2026-12-01", 100, nullptr, ""},
        {"forecast says before the end", false, 1000, 80, "2026-12-01", 100, "2026-12-20", "F"},
        {"forecast only once", false, 1000, 80, "2026-12-01", 200, "2026-12-19", ""},
        {"warning level", false, 1000, 80, "2026-12-01", 800, nullptr, "W"},
        {"still above it", false, 1000, 80, "2026-12-01", 850, nullptr, ""},
        {"restart above it", true, 1000, 80, "2026-12-01", 850, nullptr, ""},
        {"allowance", false, 1000, 80, "2026-12-01", 1000, nullptr, "A"},
        {"restart over it", true, 1000, 80, "2026-12-01", 1200, nullptr, ""},
        {"counts lost in a crash", true, 1000, 80, "2026-12-01", 700, nullptr, ""},
        {"crossing again is no news", false, 1000, 80, "2026-12-01", 1001, nullptr, ""},
        {"allowance raised re-arms", false, 2000, 80, "2026-12-01", 1001, nullptr, ""},
        {"new warning level crossed", false, 2000, 80, "2026-12-01", 1600, nullptr, "W"},
        {"new allowance crossed", false, 2000, 80, "2026-12-01", 2000, nullptr, "A"},
        {"level raised above the figure", false, 2000, 90, "2026-12-01", 1700, nullptr, ""},
        {"raised level crossed", true, 2000, 90, "2026-12-01", 1800, nullptr, "W"},
        {"edit keeping levels crossed", false, 2000, 85, "2026-12-01", 1800, nullptr, ""},
        {"new period starts silent", false, 2000, 85, "2027-01-01", 0, nullptr, ""},
        {"forecast in the new period", false, 2000, 85, "2027-01-01", 10, "2027-01-25", "F"},
        {"forecast on the last day is none", true, 2000, 85, "2027-02-01", 10, "2027-02-28", ""},
        {"warning and forecast at once", false, 2000, 85, "2027-02-01", 1700, "2027-02-03", "W"},
        // Past both levels at once, only the highest is said.
        {"new period already over", true, 2000, 85, "2027-03-01", 2500, nullptr, "A"},
        {"and the warning level is no news after it", false, 2000, 85, "2027-03-01", 2500, nullptr,
         ""},
        // Only the latest period is remembered: one the clock goes back to starts anew.
        {"clock set back a period", false, 2000, 85, "2027-02-01", 2500, nullptr, "A"},
    };
    TempDirectory dir;
    // The "state" folder does not exist yet, so the first restart also needs Save to create it.
    const std::string path = dir.Prefix() + "state/plan-notices";
    PlanNotices notices;
    for (const Step& step : steps) {
        // The restart comes before the step's own Due, so the file holds what the earlier steps
        // recorded and nothing of this one.
        if (step.restart) {
            std::string reason;
            ASSERT_TRUE(notices.Save(path, reason)) << reason;
            // Replacing the object makes the file the only carrier of the state; a mark that Save
            // or Load lost would show up as a notice sent twice.
            notices = PlanNotices{};
            ASSERT_TRUE(notices.Load(path, reason)) << reason;
        }
        DataPlan plan;
        plan.limitBytes = step.limit;
        plan.warnPercent = step.warn;
        PlanStatus status;
        // Sets both ends, and the last day decides about forecasts: in February 2027 a run-out on
        // the 28th expects no notice, while one on January 25th, before the 31st, expects "F".
        PlanStatus::PeriodHolding(plan, Day(step.periodFirst), status.first, status.last);
        status.usedBytes = step.used;
        if (step.runOut != nullptr) {
            status.runOutDay = Day(step.runOut);
        }
        // Due must run once per step, as asking is also what marks a notice as sent.
        EXPECT_EQ(Names(notices.Due("Home", plan, status)), step.expected) << step.what;
    }
}

// Uses 100 of 100 bytes, so the allowance is reached exactly and each profile owes one "A" until
// it has been told.
TEST(PlanNoticesTest, ProfilesAreKeptApartAndForgotten) {
    DataPlan plan;
    plan.limitBytes = 100;
    PlanStatus status;
    PlanStatus::PeriodHolding(plan, Day("2026-12-16"), status.first, status.last);
    status.usedBytes = 100;
    PlanNotices notices;
    EXPECT_EQ(Names(notices.Due("Home", plan, status)), "A");
    EXPECT_EQ(Names(notices.Due("Work", plan, status)), "A");
    EXPECT_EQ(Names(notices.Due("Home", plan, status)), "");
    // Only the named profile is re-armed: Home gets its "A" again under the same plan and period,
    // while Work stays silent.
    notices.Forget("Home");
    EXPECT_EQ(Names(notices.Due("Home", plan, status)), "A");
    EXPECT_EQ(Names(notices.Due("Work", plan, status)), "");
    // A plan without an allowance never warns, and leaves what was sent as it was.
    plan.limitBytes = 0;
    // The figure of 100 is still in the status, but with a limit of 0 there is no level to cross,
    // and no entry may appear for the new name.
    EXPECT_EQ(Names(notices.Due("Other", plan, status)), "");
    EXPECT_EQ(notices.sent.count("Other"), 0u);
}

// Reads in binary so that the line feeds counted later are the very bytes Save wrote.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PlanNoticesTest, AnyProfileNameRoundTrips) {
    // The names hold what the file format itself uses: tabs between fields, line feeds between
    // records, "%" for escapes and "#" for the heading. The explicit length of 10 keeps the bytes
    // after the NUL, where a plain literal would end at "nul".
    const std::string names[] = {
        "Home",
        "",
        "with\ttab",
        "two\nlines\r\n",
        "50% off",
        "%41",
        "# not a comment",
        "Ünïcödé ✓",
        std::string("nul\0inside", 10),
        " spaced ",
    };
    PlanNotices notices;
    int n = 0;
    for (const std::string& name : names) {
        PlanNotices::Sent sent;
        sent.periodFirst = CalendarDay{2026, 12, 1 + n};
        // Stays close to the top of the 64-bit range, where a detour through a double would lose
        // the last digits and make neighbouring records equal.
        sent.limitBytes = 18'446'744'073'709'551'615ULL - static_cast<unsigned>(n);
        sent.warnPercent = 80 + n;
        // The three divisors mix the flags between records: n = 0 sets all of them, 1 sets none, 2
        // only the warning and 3 only the allowance, so swapped flags are noticed.
        sent.warning = n % 2 == 0;
        sent.allowance = n % 3 == 0;
        sent.forecast = n % 4 == 0;
        // Filled in directly rather than through Due, which lets the test choose every field.
        notices.sent[name] = sent;
        ++n;
    }
    TempDirectory dir;
    const std::string path = dir.Prefix() + "plan-notices";
    std::string reason;
    ASSERT_TRUE(notices.Save(path, reason)) << reason;
    PlanNotices loaded;
    ASSERT_TRUE(loaded.Load(path, reason)) << reason;
    // The loop below looks up only the names that were saved, so the size check is what catches
    // extra entries.
    ASSERT_EQ(loaded.sent.size(), notices.sent.size());
    for (const auto& [name, sent] : notices.sent) {
        const auto it = loaded.sent.find(name);
        ASSERT_NE(it, loaded.sent.end()) << name;
        EXPECT_EQ(it->second.periodFirst, sent.periodFirst) << name;
        EXPECT_EQ(it->second.limitBytes, sent.limitBytes) << name;
        EXPECT_EQ(it->second.warnPercent, sent.warnPercent) << name;
        EXPECT_EQ(it->second.warning, sent.warning) << name;
        EXPECT_EQ(it->second.allowance, sent.allowance) << name;
        EXPECT_EQ(it->second.forecast, sent.forecast) << name;
    }
    // One line per profile plus the heading, and no temporary file left behind.
    const std::string text = ReadText(path);
    // Ten names and the heading make 11 line feeds; a name written with its own line feed
    // unescaped would raise the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(std::size(names)) + 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(PlanNoticesTest, DamagedLinesAreIgnored) {
    TempDirectory dir;
    const std::string path = dir.Prefix() + "plan-notices";
    {
        // Fields are name, first day, limit, warning percentage and flags, parted by tabs. Just
        // "Good" and "None" are well formed; the others fail on one point each, such as February
        // 30th, a limit of 2^64, 101 percent, a flag given twice or an empty flags field, where
        // "-" is the way to say none.
        static const char kText[] = "# heading\n"
                                    "Good\t2026-12-01\t1000\t80\twa\n"
                                    "NoFlags\t2026-12-01\t1000\t80\t\n"
                                    "BadDay\t2026-02-30\t1000\t80\tw\n"
                                    "BadFlag\t2026-12-01\t1000\t80\twx\n"
                                    "Twice\t2026-12-01\t1000\t80\tww\n"
                                    "BadEscape%4\t2026-12-01\t1000\t80\tw\n"
                                    "BadEscape%zz\t2026-12-01\t1000\t80\tw\n"
                                    "TooBig\t2026-12-01\t18446744073709551616\t80\tw\n"
                                    "Level\t2026-12-01\t1000\t101\tw\n"
                                    "Short\t2026-12-01\tw\n"
                                    "Long\t2026-12-01\t1000\t80\tw\textra\n"
                                    "\xff\xfe\x00\x01 binary\n"
                                    "None\t2027-01-01\t5\t50\t-\n"
                                    "Cut\t2026-12";
        std::ofstream out(path, std::ios::binary);
        // The text contains a zero byte, so its length comes from the array; the 1 taken off is
        // the literal's own terminator.
        out.write(kText, sizeof kText - 1);
    }
    PlanNotices notices;
    std::string reason;
    // Damaged lines do not make the load fail: the result is true and the readable entries are
    // kept.
    ASSERT_TRUE(notices.Load(path, reason)) << reason;
    ASSERT_EQ(notices.sent.size(), 2u);
    const PlanNotices::Sent& good = notices.sent.at("Good");
    EXPECT_TRUE(good.warning && good.allowance && !good.forecast);
    EXPECT_EQ(good.limitBytes, 1000u);
    const PlanNotices::Sent& none = notices.sent.at("None");
    EXPECT_TRUE(!none.warning && !none.allowance && !none.forecast);
    EXPECT_EQ(none.periodFirst, Day("2027-01-01"));
}

TEST(PlanNoticesTest, LoadAndSaveFailuresAreReported) {
    TempDirectory dir;
    PlanNotices notices;
    // An entry already in memory shows that Load replaces the state: a missing file must leave the
    // map empty, not untouched.
    notices.sent["stale"] = PlanNotices::Sent{};
    std::string reason;
    // Missing: an empty state, no error.
    EXPECT_TRUE(notices.Load(dir.Prefix() + "missing", reason));
    EXPECT_TRUE(notices.sent.empty());

    // A folder in the file's place can be neither read nor replaced.
    ASSERT_EQ(::mkdir((dir.Prefix() + "folder").c_str(), 0700), 0);
    EXPECT_FALSE(notices.Load(dir.Prefix() + "folder", reason));
    EXPECT_NE(reason.find("folder"), std::string::npos);
    // Cleared so that a non-empty reason afterwards can only come from the Save below.
    reason.clear();
    notices.sent["Home"] = PlanNotices::Sent{};
    // With something inside it, the folder cannot simply be removed to make room for the file
    // either.
    ASSERT_EQ(::mkdir((dir.Prefix() + "folder/inner").c_str(), 0700), 0);
    EXPECT_FALSE(notices.Save(dir.Prefix() + "folder", reason));
    EXPECT_FALSE(reason.empty());

    reason.clear();
    // An empty path is what DefaultPath gives when HOME is unset, so Save has to turn it down with
    // a reason.
    EXPECT_FALSE(notices.Save("", reason));
    EXPECT_FALSE(reason.empty());

    // Missing folders are made, for the user alone.
    const std::string nested = dir.Prefix() + "a/b/plan-notices";
    ASSERT_TRUE(notices.Save(nested, reason)) << reason;
    struct stat info {};
    ASSERT_EQ(::stat((dir.Prefix() + "a/b").c_str(), &info), 0);
    // The mask leaves only the permission bits, as st_mode also carries the file type.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(PlanNoticesTest, DefaultPathFollowsTheEnvironment) {
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied before the first setenv, since the pointers from getenv may not outlive a change to
    // the environment. The optional keeps an unset variable apart from an empty one.
    const std::optional<std::string> state =
        savedState ? std::optional<std::string>(savedState) : std::nullopt;
    const std::optional<std::string> home =
        savedHome ? std::optional<std::string>(savedHome) : std::nullopt;

    setenv("HOME", "/home/u", 1);
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(PlanNotices::DefaultPath(), "/state/ratewick/plan-notices");
    setenv("XDG_STATE_HOME", "relative",
           1); // not absolute: ignored, as the XDG base directory rules say
    EXPECT_EQ(PlanNotices::DefaultPath(), "/home/u/.local/state/ratewick/plan-notices");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(PlanNotices::DefaultPath(), "/home/u/.local/state/ratewick/plan-notices");
    unsetenv("HOME");
    EXPECT_EQ(PlanNotices::DefaultPath(), "");

    // The environment belongs to the whole process, so later tests would see the changes. The
    // checks above are EXPECT and not ASSERT, so a failing one still reaches this restore, and a
    // variable that was unset is unset again.
    state ? setenv("XDG_STATE_HOME", state->c_str(), 1) : unsetenv("XDG_STATE_HOME");
    home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
}

} // namespace
