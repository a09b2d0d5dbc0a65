#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apptotals/AppDayRow.h"
#include "apptotals/AppTotal.h"
#include "apptotals/AppTotalsResult.h"
#include "report/ReportFields.h"
#include "storage/CalendarDay.h"
#include "storage/ProfileCopy.h"

class AppTotalsStore;

// One profile's per-application figures as a report shows them (`--by app`), read from the
// application totals store before anything is written, so that a store that fails mid-way
// never leaves half a report. Only what the report's format shows is filled; totals are
// largest first, as the store gives them.
struct ProfileApps final {
    std::vector<AppDayRow> days;      // CSV: each day listed, by day and then application id
    std::vector<AppTotal> listed;     // JSON: over the days listed; text: over --from to --to
    std::vector<AppTotal> today;      // text
    std::vector<AppTotal> thisMonth;  // text: from the month's first day to today
    std::vector<AppTotal> planPeriod; // text: the period holding today of a valid plan
    std::vector<AppTotal> whole;      // Prometheus: the whole saved history
};

// What ReadProfileApps fills, by format.
enum class AppFigures { CsvDays, JsonListed, Text, PrometheusWhole };

// Fills `apps` with one entry per profile of `profiles`, in their order, from `store` (open).
// `listed` is the days the report lists; `rangeAsked` whether --from or --to gave them (the
// text format then shows them too). Days outside the years 0..9999 hold nothing. On failure
// `apps` is left empty and the result says why.
AppTotalsResult ReadProfileApps(const AppTotalsStore& store,
                                const std::vector<ProfileCopy>& profiles, AppFigures figures,
                                CalendarDay today, ReportRange listed, bool rangeAsked,
                                std::vector<ProfileApps>& apps);
