#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "apptotals/AppDayRow.h"
#include "apptotals/AppTotal.h"
#include "storage/YearHistory.h"

// One profile's traffic broken down by application, from its day rows (stored and not yet
// saved alike) and the profile's own total over the same days. No Qt.
namespace AppBreakdown {

// The id and display name of the rest that no application was named for.
inline constexpr const char* kUnattributedId = "unattributed";
inline constexpr const char* kUnattributedName = "Unattributed";

// One total per application of `rows` (increments: rows of the same application add up, over
// any days), the name of its latest day (the last row of that day) winning. Unsorted.
std::vector<AppTotal> Sum(std::span<const AppDayRow> rows);

// Makes `totals` add up to the profile's own `download` and `upload` exactly: the unattributed
// total becomes what the named applications leave of them (added when missing; traffic counted
// before applications were named, or while a lookup ran, lands there). When the named ones pass
// the profile's figure (its history was edited since), unattributed is zero in that direction
// and the sum stays above it. A zero unattributed total is dropped. Sorted by total, largest
// first (equal totals by id).
void Complete(std::vector<AppTotal>& totals, std::uint64_t download, std::uint64_t upload);

// Sum and Complete of the rows of one day range.
std::vector<AppTotal> Of(std::span<const AppDayRow> rows, std::uint64_t download,
                         std::uint64_t upload);

// The first `count` of `totals` (sorted by Complete) that name an application (unattributed is
// not one) and have traffic.
std::vector<AppTotal> Top(std::span<const AppTotal> totals, std::size_t count);

// The profile's own download and upload from `first` to `last` (both included), from its day
// cells, rounded to whole bytes: the figure Complete makes the applications add up to.
struct Bytes {
    std::uint64_t download = 0;
    std::uint64_t upload = 0;
};
Bytes ProfileBytes(const std::vector<YearHistory>& years, CalendarDay first, CalendarDay last);

} // namespace AppBreakdown
