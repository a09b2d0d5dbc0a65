#pragma once

#include <cstdint>
#include <string>

#include "storage/CalendarDay.h"
#include "storage/ProfileCopy.h"

// Day totals set by hand for report tests: the cell of `day` in `profile`, its year added when
// missing.
inline void SetDay(ProfileCopy& profile, CalendarDay day, double down, double up) {
    YearHistory* target = nullptr;
    for (YearHistory& year : profile.years) {
        if (year.year == day.year) {
            target = &year;
        }
    }
    if (target == nullptr) {
        profile.years.emplace_back();
        target = &profile.years.back();
        target->year = day.year;
    }
    target->cells[static_cast<std::size_t>(day.month - 1)][static_cast<std::size_t>(day.day - 1)] =
        YearHistory::Cell{down, up};
}

inline ProfileCopy NamedProfile(std::string name) {
    ProfileCopy profile;
    profile.name = std::move(name);
    return profile;
}
