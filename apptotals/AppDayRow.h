#pragma once

#include <cstdint>
#include <string>

#include "storage/CalendarDay.h"

// One application's traffic of one profile on one day, in bytes. As an element of a batch to
// save it is an increment added to what is stored; as read back it is the day's total.
struct AppDayRow final {
    std::string profile; // the profile's name, as its file holds it (may be empty)
    CalendarDay day;     // a local calendar day of the years 0..9999
    std::string app;     // the application's id ("firefox", "cups.service", "unattributed")
    std::string name;    // its display name; the latest one saved wins
    std::uint64_t download = 0;
    std::uint64_t upload = 0;

    bool operator==(const AppDayRow&) const = default;
};
