#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CalendarDay.h"
#include "ProfileCopy.h"
#include "ReportFields.h"

// The report for people: per profile a table of download, upload and total for today,
// yesterday, the last 7 days (today and the six before it), this month and last month (whole
// calendar months, this one up to today), then `range` when one was asked for, and for a
// profile with a data plan the period holding `today` with its used, left and forecast figures.
// Figures in megabytes as the History window shows them, or whole bytes (`wholeBytes`). No
// profiles at all is said in a line, so that an empty report is not taken for a failure.
std::string TextReport(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                       const std::optional<ReportRange>& range, bool wholeBytes);
