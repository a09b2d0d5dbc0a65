#pragma once

#include <cstdint>
#include <ctime>

// The calendar time that day totals are filed under. The program always reads the system
// clock; tests substitute a fixed time so that the turn of a day or a year can be checked.
class DayClock final {
  public:
    using NowFunction = std::time_t (*)();

    // A local calendar day as the day cells index it.
    struct LocalDay final {
        std::int32_t year = 0; // full year, e.g. 2005
        int monthIndex = 0;    // 0 (January) to 11
        int dayIndex = 0;      // day of the month minus one, 0 to 30
    };

    // Current calendar time in whole seconds since the epoch.
    static std::time_t Now();
    // nullptr restores the system clock. Not for use while capture threads run.
    static void SetForTesting(NowFunction now);

    // The local day of Now(). The clock is read on every call; the local-time conversion is
    // redone whenever the second differs from the calling thread's previous call (or the clock
    // was substituted since), so every call sees the day of its own second. False when the
    // time cannot be converted. Lock-free and allocation-free: each thread keeps its own
    // last conversion.
    static bool Today(LocalDay& day);
    // The local day of `second` (seconds since the epoch), with the same per-thread reuse.
    static bool DayOf(std::time_t second, LocalDay& day);
};
