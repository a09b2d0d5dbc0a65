#pragma once

#include <string>
#include <vector>

#include "nettotals/NetworkTotal.h"
#include "report/ReportApps.h"
#include "report/ReportOutput.h"
#include "storage/CalendarDay.h"
#include "storage/CountingSpans.h"
#include "storage/ProfileCopy.h"

// One JSON object (RFC 8259, UTF-8, ending with a line end):
//   {"today": "YYYY-MM-DD", "from": ..., "to": ...,
//    "profiles": [{"name", "ip", "ipFilters": [{"include", "pattern"}],
//                  "portFilters": [{"include", "port"}] (port 0: any port),
//                  "plan": null or {the plan's settings, "current": the period holding today},
//                  "days": [{"date", "download", "upload"}]}]}
// "current" holds "uncountedSeconds": the seconds of the period up to now that Ratewick did not
// run (from `gaps`), null when that is not known.
// Days from `from` to `to` (both included) that have a count, in order of date; whole bytes.
// With `apps` (`--by app`: one entry per profile, ProfileApps::listed filled) each profile also
// has "apps": [{"id", "name", "download", "upload"}], its applications' totals over those days,
// largest first. With `networks` (`--by network`: ReportNetworks::listed) the object ends with
// "networks": [{"id", "name", "download", "upload"}], the host's traffic per network over those
// days, largest first. Text that is not valid UTF-8 has each bad byte replaced by U+FFFD.
std::string JsonReport(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                       CalendarDay from, CalendarDay to, PlanGaps gaps = {},
                       const std::vector<ProfileApps>* apps = nullptr,
                       const std::vector<NetworkTotal>* networks = nullptr);
// The same, written to `output` piece by piece.
void WriteJsonReport(const std::vector<ProfileCopy>& profiles, CalendarDay today, CalendarDay from,
                     CalendarDay to, ReportOutput& output, PlanGaps gaps = {},
                     const std::vector<ProfileApps>* apps = nullptr,
                     const std::vector<NetworkTotal>* networks = nullptr);
