#pragma once

#include <ctime>

// The calendar time that day totals are filed under. The program always reads the system
// clock; tests substitute a fixed time so that the turn of a day or a year can be checked.
class DayClock final {
  public:
    using NowFunction = std::time_t (*)();

    // Current calendar time in whole seconds since the epoch.
    static std::time_t Now();
    // nullptr restores the system clock. Not for use while capture threads run.
    static void SetForTesting(NowFunction now);
};
