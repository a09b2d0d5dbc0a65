// A profile's traffic by application: the rows add up per application and Unattributed makes
// the totals equal the profile's own, whatever was stored for it.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "apptotals/AppBreakdown.h"

namespace {

constexpr CalendarDay kMonday{2026, 3, 2};
constexpr CalendarDay kTuesday{2026, 3, 3};

struct Case {
    const char* name;
    std::vector<AppDayRow> rows;
    std::uint64_t download;
    std::uint64_t upload;
    std::vector<AppTotal> expected;
};

class Completed : public ::testing::TestWithParam<Case> {};

TEST_P(Completed, AddsUpToTheProfile) {
    EXPECT_EQ(AppBreakdown::Of(GetParam().rows, GetParam().download, GetParam().upload),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Completed,
    ::testing::Values(
        // Stored and unsaved increments of one day and application add up; the rest of the
        // profile's figure is Unattributed; largest total first.
        Case{"RowsAddUp",
             {{"Home", kMonday, "steam", "Steam", 300, 0},
              {"Home", kMonday, "firefox", "Firefox", 100, 10},
              {"Home", kMonday, "firefox", "Firefox", 50, 5},
              {"Home", kTuesday, "steam", "Steam", 0, 1}},
             500,
             20,
             {{"steam", "Steam", 300, 1},
              {"firefox", "Firefox", 150, 15},
              {"unattributed", "Unattributed", 50, 4}}},
        // A stored unattributed row is replaced by the exact rest (here it said too little).
        Case{"StoredUnattributedReplaced",
             {{"Home", kMonday, "unattributed", "Unattributed", 5, 0},
              {"Home", kMonday, "a", "A", 10, 0}},
             40,
             0,
             {{"unattributed", "Unattributed", 30, 0}, {"a", "A", 10, 0}}},
        // Nothing left over: no Unattributed row; equal totals by id.
        Case{"NothingLeft",
             {{"Home", kMonday, "b", "B", 10, 0}, {"Home", kMonday, "a", "A", 0, 10}},
             10,
             10,
             {{"a", "A", 0, 10}, {"b", "B", 10, 0}}},
        // History edited below what the applications hold: nothing negative.
        Case{"NamedPassTheProfile",
             {{"Home", kMonday, "a", "A", 100, 0}},
             60,
             7,
             {{"a", "A", 100, 0}, {"unattributed", "Unattributed", 0, 7}}},
        // No application rows at all (counted before applications were named): all of it.
        Case{"NoRows", {}, 3, 4, {{"unattributed", "Unattributed", 3, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppBreakdown, NameOfTheLatestDayWins) {
    const std::vector<AppDayRow> rows{{"Home", kTuesday, "a", "New name", 1, 0},
                                      {"Home", kMonday, "a", "Old name", 1, 0}};
    EXPECT_EQ(AppBreakdown::Sum(rows), (std::vector<AppTotal>{{"a", "New name", 2, 0}}));
}

TEST(AppBreakdown, TopLeavesUnattributedOut) {
    const std::vector<AppTotal> totals{{"unattributed", "Unattributed", 900, 0},
                                       {"a", "A", 50, 0},
                                       {"b", "B", 40, 0},
                                       {"c", "C", 30, 0}};
    const std::vector<AppTotal> top = AppBreakdown::Top(totals, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].app, "a");
    EXPECT_EQ(top[1].app, "b");
}

} // namespace
