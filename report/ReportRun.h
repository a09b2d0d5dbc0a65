#pragma once

#include <cstdio>
#include <string>

#include "report/ReportOptions.h"
#include "storage/CalendarDay.h"

// Runs the report that `options` ask for (Action::Report) on the profiles in `directory`, as of
// `today`: the report goes to `out`, as it is made, once every asked profile is known to exist;
// what went wrong goes to `err`, one line each, starting "ratewick: ". Returns the exit
// status: 0 done; 1 a file or the directory could not be read (the rest is reported) or the
// output could not be written; 2 an asked profile does not exist (nothing written to `out`).
// With --by app the application totals are read, only, from apps.sqlite of the directory that
// holds `directory`; when that file is missing, damaged or of a later version the status is 1
// with one line on `err` and nothing written to `out`.
int RunReport(const ReportOptions& options, const std::string& directory, CalendarDay today,
              std::FILE* out, std::FILE* err);
