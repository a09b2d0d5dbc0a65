#pragma once

#include <string>
#include <vector>

#include "nettotals/NetworkDayRow.h"
#include "report/ReportApps.h"
#include "report/ReportOutput.h"
#include "storage/CalendarDay.h"
#include "storage/ProfileCopy.h"

// The day totals of `profiles` from `from` to `to` (both included) as CSV (RFC 4180): the header
// line "date,profile,download,upload", then one row per profile and day that has a count, in
// order of date and then of the profiles as given; ISO dates, whole bytes; CR LF line ends;
// a field holding a comma, a quote or a line end is quoted, its quotes doubled.
std::string CsvReport(const std::vector<ProfileCopy>& profiles, CalendarDay from, CalendarDay to);
// The same, written to `output` piece by piece.
void WriteCsvReport(const std::vector<ProfileCopy>& profiles, CalendarDay from, CalendarDay to,
                    ReportOutput& output);

// `--by app`: the header line "date,profile,app,name,download,upload", then one row per day,
// profile and application of `apps` (one entry per profile, ProfileApps::days filled), in order
// of date, then of the profiles as given, then of application id; quoted, dated and ended as
// above.
std::string CsvAppReport(const std::vector<ProfileCopy>& profiles,
                         const std::vector<ProfileApps>& apps);
void WriteCsvAppReport(const std::vector<ProfileCopy>& profiles,
                       const std::vector<ProfileApps>& apps, ReportOutput& output);

// `--by network`: `date,network,name,download,upload` (CRLF), a row per day and network of
// `days` (by day, then network id, as ReportNetworks holds them): `network` the stable id,
// `name` what the user sees; whole bytes.
std::string CsvNetworkReport(const std::vector<NetworkDayRow>& days);
void WriteCsvNetworkReport(const std::vector<NetworkDayRow>& days, ReportOutput& output);
