#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "report/ReportApps.h"
#include "report/ReportFields.h"
#include "report/ReportNetworks.h"
#include "storage/CalendarDay.h"
#include "storage/CountingSpans.h"
#include "storage/ProfileCopy.h"

// The report for people: per profile a table of download, upload and total for today,
// yesterday, the last 7 days (today and the six before it), this month and last month (whole
// calendar months, this one up to today), then `range` when one was asked for, the tables asked
// for in `tables` (a row per day, a row per month), and for a profile with a data plan the
// period holding `today` with its used, left (or over by) and forecast figures. Figures as
// ByteFigure gives them: scaled like the History window's, or whole bytes (`wholeBytes`). Ends
// with when the figures were last saved, when that is known (`lastSaved`, Unix time, shown in
// local time). Below a plan's figures, a line says how long Ratewick did not run in the period
// (`gaps`), when that is an hour or more. No profiles at all is said in a line, so that an empty
// report is not taken for a failure.
//
// With `apps` (`--by app`: one entry per profile, ProfileApps' text figures filled), each
// profile ends with its top kTextApplications applications of today, this month, `range` when
// one was asked for, and the plan period, by total, each with what the rest add up to, so that
// the rows add up to the profile's figures; the label column then widens to the longest name
// shown (names longer than kAppNameWidth characters are cut).
//
// With `networks` (`--by network`), the profiles are followed by the host's top
// kTextApplications networks of today, this month and `range` when one was asked for, in the
// same way (before the last-saved line).
inline constexpr std::size_t kTextApplications = 5;
inline constexpr std::size_t kAppNameWidth = 40;
struct TextTables final {
    bool days = false;   // a row per day: `range`, else the last 30 days up to today
    bool months = false; // a row per month: the months of `range`, else the last 12 up to this
};
std::string TextReport(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                       const std::optional<ReportRange>& range, bool wholeBytes,
                       TextTables tables = {}, std::optional<std::time_t> lastSaved = std::nullopt,
                       PlanGaps gaps = {}, const std::vector<ProfileApps>* apps = nullptr,
                       const ReportNetworks* networks = nullptr);
