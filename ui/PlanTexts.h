#pragma once

#include <span>
#include <string>

#include <QString>

#include "apptotals/AppTotal.h"
#include "storage/CalendarDay.h"
#include "storage/DataPlan.h"
#include "storage/PlanNotices.h"
#include "storage/PlanStatus.h"

// The words and figures a data plan is shown with outside the windows: the tray tip's line and
// the desktop notifications. Amounts are in the one unit that suits the allowance (decimal, as
// providers bill: 1 GB = 1,000,000,000 bytes), so that used and allowance read side by side.
class PlanTexts final {
  public:
    // Decimal units by size: B, kB, MB, GB, TB, PB.
    struct Unit final {
        double bytes = 1.0;
        const char* name = "B";
    };
    // The largest unit in which `limitBytes` is at least 1.
    static Unit UnitFor(double limitBytes);
    // `bytes` in `unit` with one decimal ("41.2"); whole numbers without it when `trimWhole`
    // ("50" rather than "50.0", for an allowance).
    static QString Amount(double bytes, Unit unit, bool trimWhole = false);
    // "26 December", with the year when it is not `thisYear`'s ("3 January 2027").
    static QString Day(CalendarDay day, std::int32_t thisYear);

    // "Home: 41.2 of 50 GB, 9 days left", and when Ratewick did not run for an hour or more of
    // the period (`uncountedSeconds`) "(2 days 4 hours not counted)" after it; ", on a metered
    // connection" before that while the profile counts on a metered network (`metered`). The
    // name is cut to kTipNameChars characters: the rates' lines above it stay what they are.
    static constexpr int kTipNameChars = 32;
    static QString TipLine(const std::string& profileName, const DataPlan& plan,
                           const PlanStatus& status, std::int64_t uncountedSeconds = 0,
                           bool metered = false);

    // A notification's summary (with the profile's name) and body (the figures). `topApps`:
    // the period's top applications, largest first (at most kTopApps are named, as what the
    // plan counts of them); the body then ends "Most by Firefox 12.1 GB, Steam 9.4 GB.", and
    // says nothing of applications when there are none.
    static constexpr std::size_t kTopApps = 2;
    static QString NoticeSummary(PlanNotices::Kind kind, const std::string& profileName,
                                 const DataPlan& plan);
    static QString NoticeBody(PlanNotices::Kind kind, const DataPlan& plan,
                              const PlanStatus& status, CalendarDay today,
                              std::span<const AppTotal> topApps = {});

  private:
    // The body's figures, without the applications.
    static QString NoticeFigures(PlanNotices::Kind kind, const DataPlan& plan,
                                 const PlanStatus& status, CalendarDay today);
};
