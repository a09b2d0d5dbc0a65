#include "ReportFields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

void AppendWholeBytes(std::string& out, double bytes) {
    if (!std::isfinite(bytes) || bytes < 0.0) {
        out += '0';
        return;
    }
    char text[400];
    // Below 2^63 through an integer (exact, and quicker than printf); above, the double's own
    // digits, which are the same whole number.
    if (bytes < 9.2e18) {
        const auto result = std::to_chars(text, text + sizeof text,
                                          static_cast<std::uint64_t>(std::llround(bytes)));
        out.append(text, result.ptr);
        return;
    }
    const int length = std::snprintf(text, sizeof text, "%.0f", bytes);
    out.append(text, static_cast<std::size_t>(std::max(length, 0)));
}

YearIndex::YearIndex(const ProfileCopy& profile) {
    years.reserve(profile.years.size());
    for (const YearHistory& year : profile.years) {
        years.push_back(&year);
    }
    std::sort(years.begin(), years.end(),
              [](const YearHistory* a, const YearHistory* b) { return a->year < b->year; });
}

const YearHistory* YearIndex::Find(std::int32_t year) const {
    const auto found = std::lower_bound(
        years.begin(), years.end(), year,
        [](const YearHistory* entry, std::int32_t wanted) { return entry->year < wanted; });
    return found != years.end() && (*found)->year == year ? *found : nullptr;
}

const YearHistory::Cell* YearIndex::Cell(const CalendarDay& day) const {
    const YearHistory* year = Find(day.year);
    return year == nullptr ? nullptr : &CellOf(*year, day);
}

void YearIndex::Sum(CalendarDay first, CalendarDay last, double& down, double& up) const {
    down = 0.0;
    up = 0.0;
    if (last < first) {
        return;
    }
    for (const YearHistory* year : years) {
        if (year->year < first.year || year->year > last.year) {
            continue;
        }
        for (int month = 1; month <= 12; ++month) {
            const int days = CalendarDay::DaysInMonth(year->year, month);
            for (int day = 1; day <= days; ++day) {
                const CalendarDay at{year->year, month, day};
                if (at < first || last < at) {
                    continue;
                }
                const YearHistory::Cell& cell = CellOf(*year, at);
                down += cell.down;
                up += cell.up;
            }
        }
    }
}

bool YearIndex::Span(CalendarDay& first, CalendarDay& last) const {
    bool found = false;
    for (const YearHistory* year : years) {
        for (int month = 1; month <= 12; ++month) {
            const int days = CalendarDay::DaysInMonth(year->year, month);
            for (int day = 1; day <= days; ++day) {
                const YearHistory::Cell& cell = year->cells[static_cast<std::size_t>(month - 1)]
                                                           [static_cast<std::size_t>(day - 1)];
                if (cell.down == 0.0 && cell.up == 0.0) {
                    continue;
                }
                const CalendarDay at{year->year, month, day};
                if (!found) {
                    first = at;
                    found = true;
                }
                last = at;
            }
        }
    }
    return found;
}
