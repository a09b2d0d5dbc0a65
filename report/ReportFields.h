#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CalendarDay.h"
#include "ProfileCopy.h"
#include "YearHistory.h"

// Pieces every report format shares: byte counts as whole numbers, and a profile's years found
// by their number.

// `bytes` (a day cell's count, a whole number of bytes held in a double) as decimal digits; a
// value that is not a finite count of zero or more is written as 0.
void AppendWholeBytes(std::string& out, double bytes);

// The cell of `day` in `year` (the caller has matched the year).
inline const YearHistory::Cell& CellOf(const YearHistory& year, const CalendarDay& day) {
    return year
        .cells[static_cast<std::size_t>(day.month - 1)][static_cast<std::size_t>(day.day - 1)];
}

// A profile's years in order of year, for lookups by day; points into the profile, which must
// outlive it.
class YearIndex final {
  public:
    explicit YearIndex(const ProfileCopy& profile);
    // The year's cells, or nullptr when the profile has no count in that year.
    const YearHistory* Find(std::int32_t year) const;
    // The cell of `day`, or nullptr when its year is not there.
    const YearHistory::Cell* Cell(const CalendarDay& day) const;
    // Download and upload summed over [first, last] (both included), in bytes.
    void Sum(CalendarDay first, CalendarDay last, double& down, double& up) const;
    // The first and last day with a count; false when there is none.
    bool Span(CalendarDay& first, CalendarDay& last) const;
    const std::vector<const YearHistory*>& Years() const { return years; }

  private:
    std::vector<const YearHistory*> years; // ascending by year
};
