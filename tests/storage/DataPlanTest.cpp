/*
 * Checks calendar days, data plan validity, the period a plan is in on a given day, and the usage
 * figures worked out from daily counts. Small builders make plans and year histories, which
 * PlanStatus turns into a first and last day, bytes used and left, a forecast and a run-out day.
 * The period cases take today from a fixed clock and a chosen time zone, both process-wide, so
 * their fixture resets them after each case. The figure tests pass today in directly and need
 * neither. Periods include both their first and last day.
 */
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/CalendarDay.h"
#include "storage/DataPlan.h"
#include "storage/DayClock.h"
#include "storage/PlanStatus.h"
#include "storage/YearHistory.h"
#include "tests/storage/TestClock.h"

namespace {

// A bad literal fails the test but still returns a default day, since a fatal GoogleTest assertion
// cannot be used in a function that returns a value.
CalendarDay Day(const char* iso) {
    const std::optional<CalendarDay> day = CalendarDay::Parse(iso);
    EXPECT_TRUE(day.has_value()) << iso;
    return day.value_or(CalendarDay{});
}

// Everything else keeps the plan's defaults, and tests lean on them: the warning level is valid,
// nothing was used before, and download and upload are counted together.
DataPlan Monthly(int startDay, std::uint64_t limit = 1000) {
    DataPlan plan;
    plan.period = DataPlan::Period::Month;
    plan.startDay = startDay;
    plan.limitBytes = limit;
    return plan;
}

// The first start is an anchor, not a beginning: periods are also laid out backwards from it, as
// the cases before that date show.
DataPlan EveryNDays(int length, const char* from, std::uint64_t limit = 1000) {
    DataPlan plan;
    plan.period = DataPlan::Period::Days;
    plan.lengthDays = length;
    plan.firstStart = Day(from);
    plan.limitBytes = limit;
    return plan;
}

// ---- Calendar days -----------------------------------------------------------------------

TEST(CalendarDayTest, SerialRoundTripsAndMatchesKnownDays) {
    EXPECT_EQ(Day("1970-01-01").Serial(), 0);
    EXPECT_EQ(Day("1969-12-31").Serial(), -1);
    EXPECT_EQ(Day("2000-03-01").Serial(), 11017);
    EXPECT_EQ(Day("2026-12-16").Serial(), 20803);
    // Every day over a wide range, stepping by a prime so each month and leap rule is crossed.
    for (std::int64_t serial = -800000; serial <= 800000; serial += 97) {
        const CalendarDay day = CalendarDay::FromSerial(serial);
        ASSERT_TRUE(day.IsValid()) << serial;
        ASSERT_EQ(day.Serial(), serial);
        ASSERT_EQ(day.PlusDays(1).Serial(), serial + 1);
    }
}

TEST(CalendarDayTest, ParseTakesOnlyRealIsoDays) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The form is exactly four, two and two digits with hyphens, and the day must exist: 2000 was
    // a leap year, 1900 was not. Year 0000 parses, though a plan refuses it as its first day.
    const Case cases[] = {
        {"2026-12-01", true},   {"2028-02-29", true},   {"2000-02-29", true},
        {"0000-01-01", true},   {"9999-12-31", true},   {"2026-02-29", false},
        {"1900-02-29", false},  {"2026-04-31", false},  {"2026-13-01", false},
        {"2026-00-10", false},  {"2026-01-00", false},  {"2026-1-01", false},
        {"2026-01-011", false}, {" 2026-01-01", false}, {"2026/01/01", false},
        {"+026-01-01", false},  {"2026-01-0a", false},  {"", false},
    };
    for (const Case& c : cases) {
        const std::optional<CalendarDay> day = CalendarDay::Parse(c.text);
        EXPECT_EQ(day.has_value(), c.valid) << c.text;
        if (day) {
            // Parsing and printing are exact inverses for accepted text, which includes keeping
            // the leading zeros.
            EXPECT_EQ(day->Iso(), c.text);
        }
    }
}

TEST(DataPlanTest, IsValidHoldsTheInvariants) {
    struct Case {
        const char* what;
        DataPlan plan;
        bool valid;
    };
    std::vector<Case> cases;
    cases.push_back({"monthly", Monthly(14), true});
    cases.push_back({"monthly day 31", Monthly(31), true});
    cases.push_back({"monthly day 0", Monthly(0), false});
    cases.push_back({"monthly day 32", Monthly(32), false});
    cases.push_back({"no allowance", Monthly(1, 0), false});
    cases.push_back({"every 30 days", EveryNDays(30, "2026-12-01"), true});
    cases.push_back({"every 0 days", EveryNDays(0, "2026-12-01"), false});
    cases.push_back({"every 3661 days", EveryNDays(3661, "2026-12-01"), false});
    DataPlan badStart = EveryNDays(30, "2026-12-01");
    // Set field by field because Day would report 30 February as a failure of the test itself.
    badStart.firstStart = CalendarDay{2026, 2, 30};
    cases.push_back({"no such first day", badStart, false});
    // Both ends are refused: a warning level of 0 or of 100 makes the plan invalid, just as a
    // negative one does.
    for (const int warn : {0, 100, -5}) {
        DataPlan plan = Monthly(1);
        plan.warnPercent = warn;
        cases.push_back({"warning level out of range", plan, false});
    }
    // Only four-digit years can be written to the file and read back.
    for (const std::int32_t year : {0, 10000}) {
        DataPlan plan = EveryNDays(30, "2026-12-01");
        plan.firstStart.year = year;
        cases.push_back({"first day outside the years 1 to 9999", plan, false});
    }
    DataPlan used = Monthly(1);
    used.usedBefore = 5;
    // An amount already used belongs to a period, so month 13 here spoils a plan that is otherwise
    // valid.
    used.usedPeriodStart = CalendarDay{2026, 13, 1};
    cases.push_back({"used without a real period", used, false});
    // A command to run at the allowance is one line with something to run.
    for (const auto& [command, valid] :
         std::vector<std::pair<std::string, bool>>{{"notify-send over", true},
                                                   {"", false},
                                                   {" \t ", false},
                                                   {"a\nb", false},
                                                   {"a\rb", false},
                                                   {std::string("a\0b", 3), false}}) {
        // The explicit length of 3 in the last command keeps its zero byte; built from the bare
        // literal, the string would end after the first letter and the case would test nothing.
        DataPlan plan = Monthly(1);
        plan.atAllowance = DataPlan::AtAllowance::RunCommand;
        plan.allowanceCommand = command;
        cases.push_back({"command at the allowance", plan, valid});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(c.plan.IsValid(), c.valid) << c.what;
        // Problem and IsValid must agree: a message exactly when the plan is refused, so a new
        // rule has to show in both.
        EXPECT_EQ(c.plan.Problem().empty(), c.valid) << c.what;
    }
    EXPECT_EQ(Monthly(1, 0).Problem(), "The allowance must be more than 0 bytes.");
}

// ---- Periods -----------------------------------------------------------------------------

using TestClock::fixedNow;
using TestClock::FixedNow;
using TestClock::SetZone;
using TestClock::Utc;

// POSIX zone rules, so that no time zone database is needed.
constexpr const char* kUtc = "UTC0";
// In POSIX rules a positive offset lies west of UTC. The clocks go forward on the second Sunday of
// March, 8 March in 2026, at 07:00 UTC. The cases sit on either side of local midnight: 04:30 UTC
// is still 23:30 on the 7th, 07:30 UTC is already 03:30 on the 8th.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
// Summer time ends on the last Sunday of October at 03:00 local time, making 25 October 2026 a
// 25-hour day. Its last minute is therefore 22:59 UTC, and 23:00 UTC is midnight on the 26th.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Names with digits or signs need the angle brackets. The sign of the offset is reversed, so -14
// means 14 hours ahead of UTC.
constexpr const char* kPlus14 = "<+14>-14";
constexpr const char* kMinus11 = "<-11>11";

// The time is an instant in UTC, while the expected first and last days are local dates, both
// inside the period.
struct PeriodCase {
    const char* what;
    DataPlan plan;
    const char* zone;
    std::time_t now;
    const char* first;
    const char* last;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description; without it
// a failure would show the struct's raw bytes.
void PrintTo(const PeriodCase& c, std::ostream* out) {
    *out << c.what;
}

std::time_t Noon(int year, int month, int day) {
    return Utc(year, month, day, 12, 0);
}

class PeriodTest : public testing::TestWithParam<PeriodCase> {
  protected:
    // The clock hook and the zone outlast a single test, so TearDown has to undo both or later
    // tests in the process would inherit them.
    void SetUp() override { DayClock::SetForTesting(&FixedNow); }
    void TearDown() override {
        DayClock::SetForTesting(nullptr);
        SetZone(kUtc);
    }
};

// Today comes from the clock and the zone, as in the program; the period then follows the
// local calendar alone.
TEST_P(PeriodTest, PeriodHoldingToday) {
    const PeriodCase& c = GetParam();
    // Zone and time must both be set before Today is asked, because the same instant can fall on
    // different local days.
    SetZone(c.zone);
    fixedNow = c.now;
    const std::optional<CalendarDay> today = CalendarDay::Today();
    ASSERT_TRUE(today.has_value());
    CalendarDay first;
    CalendarDay last;
    PlanStatus::PeriodHolding(c.plan, *today, first, last);
    EXPECT_EQ(first.Iso(), c.first) << "today " << today->Iso();
    EXPECT_EQ(last.Iso(), c.last) << "today " << today->Iso();
    EXPECT_LE(first, *today);
    EXPECT_LE(*today, last);
    // The day after the last starts the next period, which begins exactly there.
    CalendarDay nextFirst;
    CalendarDay nextLast;
    // Shows that periods join without a gap or an overlap. For a plan from day 31 in mid February
    // 2026, the period ends on the 27th, so the 28th must start the next one.
    PlanStatus::PeriodHolding(c.plan, last.PlusDays(1), nextFirst, nextLast);
    EXPECT_EQ(nextFirst, last.PlusDays(1));
}

// A start day the month lacks moves to that month's last day: day 31 starts on 28 February 2026
// but on the 29th in 2028. Day-count periods before the anchor need division rounded down. 31
// October is 31 days before 1 December, which is two periods of 30 back and starts on 2 October;
// rounding towards zero would give 1 November, after today.
INSTANTIATE_TEST_SUITE_P(
    Table, PeriodTest,
    testing::Values(
        // Monthly from day D: start day x month x leap year.
        PeriodCase{"D1 last day of year", Monthly(1), kUtc, Noon(2026, 12, 31), "2026-12-01",
                   "2026-12-31"},
        PeriodCase{"D1 new year", Monthly(1), kUtc, Noon(2027, 1, 1), "2027-01-01", "2027-01-31"},
        PeriodCase{"D14 across the year", Monthly(14), kUtc, Noon(2027, 1, 5), "2026-12-14",
                   "2027-01-13"},
        PeriodCase{"D14 on its day", Monthly(14), kUtc, Noon(2026, 12, 14), "2026-12-14",
                   "2027-01-13"},
        PeriodCase{"D14 the day before", Monthly(14), kUtc, Noon(2026, 12, 13), "2026-11-14",
                   "2026-12-13"},
        PeriodCase{"D29 February", Monthly(29), kUtc, Noon(2026, 2, 27), "2026-01-29",
                   "2026-02-27"},
        PeriodCase{"D29 February's last", Monthly(29), kUtc, Noon(2026, 2, 28), "2026-02-28",
                   "2026-03-28"},
        PeriodCase{"D29 leap February 28", Monthly(29), kUtc, Noon(2028, 2, 28), "2028-01-29",
                   "2028-02-28"},
        PeriodCase{"D29 leap February 29", Monthly(29), kUtc, Noon(2028, 2, 29), "2028-02-29",
                   "2028-03-28"},
        PeriodCase{"D30 March 1", Monthly(30), kUtc, Noon(2026, 3, 1), "2026-02-28", "2026-03-29"},
        PeriodCase{"D31 mid February", Monthly(31), kUtc, Noon(2026, 2, 15), "2026-01-31",
                   "2026-02-27"},
        PeriodCase{"D31 February 28", Monthly(31), kUtc, Noon(2026, 2, 28), "2026-02-28",
                   "2026-03-30"},
        PeriodCase{"D31 leap February 28", Monthly(31), kUtc, Noon(2028, 2, 28), "2028-01-31",
                   "2028-02-28"},
        PeriodCase{"D31 leap February 29", Monthly(31), kUtc, Noon(2028, 2, 29), "2028-02-29",
                   "2028-03-30"},
        PeriodCase{"D31 1900 is no leap year", Monthly(31), kUtc, Noon(1900, 3, 1), "1900-02-28",
                   "1900-03-30"},
        PeriodCase{"D31 April", Monthly(31), kUtc, Noon(2026, 5, 1), "2026-04-30", "2026-05-30"},
        PeriodCase{"D31 December", Monthly(31), kUtc, Noon(2027, 1, 30), "2026-12-31",
                   "2027-01-30"},
        // Every N days from a date, forwards and backwards.
        PeriodCase{"30 days, first", EveryNDays(30, "2026-12-01"), kUtc, Noon(2026, 12, 1),
                   "2026-12-01", "2026-12-30"},
        PeriodCase{"30 days, second", EveryNDays(30, "2026-12-01"), kUtc, Noon(2026, 12, 31),
                   "2026-12-31", "2027-01-29"},
        PeriodCase{"30 days, the one before", EveryNDays(30, "2026-12-01"), kUtc,
                   Noon(2026, 11, 30), "2026-11-01", "2026-11-30"},
        PeriodCase{"30 days, two before", EveryNDays(30, "2026-12-01"), kUtc, Noon(2026, 10, 31),
                   "2026-10-02", "2026-10-31"},
        PeriodCase{"28 days over leap day", EveryNDays(28, "2028-02-01"), kUtc, Noon(2028, 2, 29),
                   "2028-02-29", "2028-03-27"},
        PeriodCase{"1 day", EveryNDays(1, "2026-12-01"), kUtc, Noon(2025, 3, 9), "2025-03-09",
                   "2025-03-09"},
        // Time zones: the local day decides, across daylight saving changes.
        PeriodCase{"New York before spring forward", Monthly(8), kNewYork, Utc(2026, 3, 8, 4, 30),
                   "2026-02-08", "2026-03-07"},
        PeriodCase{"New York after spring forward", Monthly(8), kNewYork, Utc(2026, 3, 8, 7, 30),
                   "2026-03-08", "2026-04-07"},
        PeriodCase{"Berlin fall back, last hour", EveryNDays(7, "2026-10-19"), kBerlin,
                   Utc(2026, 10, 25, 22, 59), "2026-10-19", "2026-10-25"},
        PeriodCase{"Berlin fall back, next day", EveryNDays(7, "2026-10-19"), kBerlin,
                   Utc(2026, 10, 25, 23, 0), "2026-10-26", "2026-11-01"},
        PeriodCase{"UTC+14 already in January", Monthly(1), kPlus14, Utc(2026, 12, 31, 10, 0),
                   "2027-01-01", "2027-01-31"},
        PeriodCase{"UTC-11 still in December", Monthly(1), kMinus11, Utc(2027, 1, 1, 10, 0),
                   "2026-12-01", "2026-12-31"}));

// ---- Figures -----------------------------------------------------------------------------

void Count(std::vector<YearHistory>& years, const char* iso, double down, double up) {
    const CalendarDay day = Day(iso);
    YearHistory* history = nullptr;
    for (YearHistory& y : years) {
        if (y.year == day.year) {
            history = &y;
        }
    }
    if (history == nullptr) {
        years.push_back(YearHistory{});
        // The pointer is taken only after push_back, which may move the vector's elements.
        history = &years.back();
        history->year = day.year;
    }
    history->cells[day.month - 1][day.day - 1] = YearHistory::Cell{down, up};
}

// December 2026: 1000 down and 500 up on each of the 1st to 9th, 300 down so far on the 10th;
// the days around it (November, January) must never count.
std::vector<YearHistory> DecemberHistory() {
    std::vector<YearHistory> years;
    // Adding 2027 first puts the years out of order, so the figures cannot depend on the vector
    // being sorted. The huge counts in the neighbouring months would swamp a 31000 allowance if
    // they leaked in.
    Count(years, "2027-01-01", 1e9, 1e9);
    for (int day = 1; day <= 9; ++day) {
        // The fixed zero before the digit limits this loop to days 1 to 9.
        const std::string iso = "2026-12-0" + std::to_string(day);
        Count(years, iso.c_str(), 1000, 500);
    }
    Count(years, "2026-12-10", 300, 0);
    Count(years, "2026-11-30", 1e9, 1e9);
    return years;
}

// Used is 9 days of 1500 plus 300 today, 13800, which leaves 17200. Days left include today, 10th
// to 31st, hence 22. The forecast replaces today's 300 with the pace of 1500, since the day is not
// over: 13500 + 1500 + 31500 = 46500.
TEST(PlanStatusTest, FiguresForDownAndUpTogether) {
    const PlanStatus status =
        PlanStatus::On(Monthly(1, 31000), DecemberHistory(), Day("2026-12-10"));
    EXPECT_EQ(status.first, Day("2026-12-01"));
    EXPECT_EQ(status.last, Day("2026-12-31"));
    EXPECT_DOUBLE_EQ(status.usedBytes, 9 * 1500 + 300);
    EXPECT_DOUBLE_EQ(status.leftBytes, 31000 - 13800);
    EXPECT_EQ(status.daysLeft, 22);
    EXPECT_DOUBLE_EQ(status.dailyToLast, 17200.0 / 22);
    // Pace 1500 a day (3rd to 9th); today at least the pace, then 21 more days.
    EXPECT_DOUBLE_EQ(status.forecastBytes, 9 * 1500 + 1500 + 21 * 1500);
    // 15000 by the end of today, 16000 more at 1500 a day takes 11 days.
    ASSERT_TRUE(status.runOutDay.has_value());
    EXPECT_EQ(*status.runOutDay, Day("2026-12-21"));
    EXPECT_NEAR(status.Percent(Monthly(1, 31000)), 13800 * 100.0 / 31000, 1e-9);
}

// With uploads left out the pace is 1000 a day, so 10000 is reached by tonight and 21 more days
// bring exactly 31000. Meeting the allowance on the last day counts as running out. At 31001 a
// 22nd day would be needed, which falls in January, so there is no run-out day.
TEST(PlanStatusTest, DownloadOnlyRunsOutOnTheLastDay) {
    DataPlan plan = Monthly(1, 31000);
    plan.counted = DataPlan::Counted::Down;
    const PlanStatus status = PlanStatus::On(plan, DecemberHistory(), Day("2026-12-10"));
    EXPECT_DOUBLE_EQ(status.usedBytes, 9300);
    EXPECT_DOUBLE_EQ(status.forecastBytes, 31000);
    ASSERT_TRUE(status.runOutDay.has_value());
    EXPECT_EQ(*status.runOutDay, Day("2026-12-31"));

    // One byte more of allowance and it lasts the period.
    plan.limitBytes = 31001;
    EXPECT_FALSE(PlanStatus::On(plan, DecemberHistory(), Day("2026-12-10")).runOutDay);
}

TEST(PlanStatusTest, UsedBeforeCountsInItsOwnPeriodOnly) {
    struct Case {
        const char* usedFrom;
        double expectedUsed;
    };
    // The stored day need not be the first of its period; it only has to fall within the period
    // holding today. This way 5 December counts towards December's plan, and an old amount drops
    // out once a new period begins.
    const Case cases[] = {
        {"2026-12-01", 13800 + 5000}, // the period's first day
        {"2026-12-05", 13800 + 5000}, // a later day of the same period
        {"2026-11-01", 13800},        // the period before
        {"2027-01-01", 13800},        // the next one
    };
    for (const Case& c : cases) {
        DataPlan plan = Monthly(1, 31000);
        plan.usedBefore = 5000;
        plan.usedPeriodStart = Day(c.usedFrom);
        const PlanStatus status = PlanStatus::On(plan, DecemberHistory(), Day("2026-12-10"));
        EXPECT_DOUBLE_EQ(status.usedBytes, c.expectedUsed) << c.usedFrom;
    }
}

TEST(PlanStatusTest, FirstDayOfAPeriodUsesTodaysCountAsThePace) {
    std::vector<YearHistory> years;
    // The 50000 of the day before belongs to the last period and must not set the pace. Today's
    // 2000 does instead, giving 62000 over 31 days, which stays below the allowance.
    Count(years, "2026-11-30", 50000, 0);
    Count(years, "2026-12-01", 2000, 0);
    const PlanStatus status = PlanStatus::On(Monthly(1, 100000), years, Day("2026-12-01"));
    EXPECT_DOUBLE_EQ(status.usedBytes, 2000);
    EXPECT_EQ(status.daysLeft, 31);
    EXPECT_DOUBLE_EQ(status.forecastBytes, 31 * 2000);
    EXPECT_FALSE(status.runOutDay.has_value());

    // Nothing counted yet: no pace, no run-out day, the whole allowance spread over the days.
    const PlanStatus quiet = PlanStatus::On(Monthly(1, 31000), {}, Day("2026-12-01"));
    EXPECT_DOUBLE_EQ(quiet.forecastBytes, 0);
    EXPECT_FALSE(quiet.runOutDay.has_value());
    // 31000 spread over 31 days, today included.
    EXPECT_DOUBLE_EQ(quiet.dailyToLast, 1000);
}

// Over the allowance, bytes left and the daily amount stop at 0 instead of going negative, while
// the percentage keeps rising: 2.25 of 2 PB is 112.5. The amounts are whole numbers below 2 to the
// power 53, so doubles hold them exactly.
TEST(PlanStatusTest, OverTheAllowanceAndBeyondOnePetabyte) {
    const std::uint64_t limit = 2'000'000'000'000'000ULL; // 2 PB
    std::vector<YearHistory> years;
    Count(years, "2026-12-09", 1.5e15, 0.25e15);
    Count(years, "2026-12-10", 0.5e15, 0);
    const PlanStatus status = PlanStatus::On(Monthly(1, limit), years, Day("2026-12-10"));
    EXPECT_DOUBLE_EQ(status.usedBytes, 2.25e15);
    EXPECT_DOUBLE_EQ(status.leftBytes, 0);
    EXPECT_DOUBLE_EQ(status.dailyToLast, 0);
    EXPECT_FALSE(status.runOutDay.has_value()); // already used up
    EXPECT_DOUBLE_EQ(status.Percent(Monthly(1, limit)), 112.5);

    // 1.85 PB used; at the pace of 0.25 PB a day the allowance is reached by today's end.
    std::vector<YearHistory> close;
    // These seven days are the whole window the pace is taken from and sum to 1.75 PB. Today's 0.1
    // PB is below the pace, so 0.25 is assumed for the full day and the total lands exactly on 2
    // PB, which already counts as reached.
    for (const char* iso : {"2026-12-03", "2026-12-04", "2026-12-05", "2026-12-06", "2026-12-07",
                            "2026-12-08", "2026-12-09"}) {
        Count(close, iso, 0.25e15, 0);
    }
    Count(close, "2026-12-10", 0.1e15, 0);
    const PlanStatus today = PlanStatus::On(Monthly(1, limit), close, Day("2026-12-10"));
    ASSERT_TRUE(today.runOutDay.has_value());
    EXPECT_EQ(*today.runOutDay, Day("2026-12-10"));
}

} // namespace
