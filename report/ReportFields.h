#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/CalendarDay.h"
#include "storage/ProfileCopy.h"
#include "storage/YearHistory.h"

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

// Calls `visit(day)` for each day of `year` from `first` to `last` (both included), in order.
template <typename Visit>
void ForEachDayOfYear(std::int32_t year, CalendarDay first, CalendarDay last, Visit&& visit) {
    for (int month = 1; month <= 12; ++month) {
        const int days = CalendarDay::DaysInMonth(year, month);
        for (int day = 1; day <= days; ++day) {
            const CalendarDay at{year, month, day};
            if (!(at < first) && !(last < at)) {
                visit(at);
            }
        }
    }
}

// The days a report lists, both included.
struct ReportRange final {
    CalendarDay first;
    CalendarDay last;
};

// A byte count for people, by the History window's units (decimal multiples, two decimals):
// megabytes below a gigabyte ("999.99 MB"), gigabytes from it ("1,234.57 GB"), thousands
// separated by commas; or as whole bytes ("1234567890").
std::string ByteFigure(double bytes, bool wholeBytes);

// `text` for a terminal: bytes below 0x20 and 0x7F as C escapes ("\n", "\x1b"), so that a name
// can neither break the table nor send the terminal a control sequence; a backslash doubled.
// C1 controls (U+0080..U+009F) and the bidirectional marks, embeddings, overrides and isolates
// as "\u009b", "\u202e"; a lone byte 0x80..0x9F (no UTF-8) as "\x9b". Other text as it is.
void AppendPrintable(std::string& out, const std::string& text);

// The length of the valid UTF-8 sequence at the start of `text` (not empty), or 0 when it
// starts with a byte that begins none (overlong forms, surrogates and values above U+10FFFF are
// not valid); its character in `codePoint` when given and valid.
std::size_t Utf8SequenceLength(std::string_view text, char32_t* codePoint = nullptr);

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
