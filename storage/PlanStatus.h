#pragma once

#include <optional>
#include <vector>

#include "storage/CalendarDay.h"
#include "storage/DataPlan.h"
#include "storage/YearHistory.h"

// Where a data plan stands on a given day: the period in progress and the figures every view
// of the plan shows (tray tip, History window, report). Bytes are doubles, as the day cells are
// (exact to 2^53 bytes, beyond 1 PB).
struct PlanStatus final {
    CalendarDay first;        // first day of the period holding `today`
    CalendarDay last;         // its last day (inclusive)
    double usedBytes = 0.0;   // counted days from `first` to `today` (+ usedBefore when it applies)
    double leftBytes = 0.0;   // limit - used, never below 0
    int daysLeft = 0;         // days from `today` to `last`, both counted (at least 1)
    double dailyToLast = 0.0; // leftBytes / daysLeft: what may be used per day to just last
    // The period's total at the recent pace: the pace is the mean of the last 7 days up to
    // yesterday (fewer when the period is younger; today's own partial count when there is no
    // earlier day). The days before today as counted, today as the larger of its count and the
    // pace, each later day at the pace.
    double forecastBytes = 0.0;
    // The day the forecast reaches the allowance, when that is on or before `last` and the
    // allowance is not yet used up.
    std::optional<CalendarDay> runOutDay;
    double Percent(const DataPlan& plan) const;

    // The period of `plan` that holds `day`.
    static void PeriodHolding(const DataPlan& plan, CalendarDay day, CalendarDay& first,
                              CalendarDay& last);
    static PlanStatus On(const DataPlan& plan, const std::vector<YearHistory>& years,
                         CalendarDay today);
};
