#pragma once

#include <cstdint>
#include <string>

#include "storage/CalendarDay.h"

// One network's traffic on one day, in bytes, as the profiles bound to every address count the
// host's traffic (without their filters). As an element of a batch to save it is an increment
// added to what is stored; as read back it is the day's total.
struct NetworkDayRow final {
    CalendarDay day;     // a local calendar day of the years 0..9999
    std::string network; // the stable id: "nm/<uuid>" or "gateway/<interface>/<mac>"
    std::string name;    // what the user sees; the latest one saved wins
    std::uint64_t download = 0;
    std::uint64_t upload = 0;

    bool operator==(const NetworkDayRow&) const = default;
};
