#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apptotals/AppDayRow.h"
#include "storage/CalendarDay.h"

// The per-application totals as the windows read them: values, taken under whatever locks the
// implementation needs, so that a window holds none. UI thread.
class AppTotalsSource {
  public:
    virtual ~AppTotalsSource() = default;

    // The rows of the profile named `profile` from `first` to `last` (both included): what is
    // stored and what is counted but not yet saved, as increments (a day and application may
    // come more than once; they add up: AppBreakdown::Sum). False when no per-application
    // totals are kept this run; `rows` is then empty.
    virtual bool DayRows(const std::string& profile, CalendarDay first, CalendarDay last,
                         std::vector<AppDayRow>& rows) = 0;

    // One application's bytes in the rate meter's last pass (bytes per second at its 1000-ms
    // interval).
    struct PassRate {
        std::string app;
        std::string name;
        std::uint64_t download = 0;
        std::uint64_t upload = 0;
    };
    // The selected profile's bytes per application in the last pass (applications with none
    // are left out).
    virtual std::vector<PassRate> PassRates() = 0;

  protected:
    AppTotalsSource() = default;
    AppTotalsSource(const AppTotalsSource&) = default;
    AppTotalsSource& operator=(const AppTotalsSource&) = default;
};
