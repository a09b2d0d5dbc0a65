#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/CalendarDay.h"
#include "storage/DataPlan.h"
#include "storage/PlanStatus.h"

// Which plan warnings were already sent, per profile and period, so that each level warns once
// per period, across restarts and crashes. State, not settings: kept in
// ${XDG_STATE_HOME:-~/.local/state}/ratewick/plan-notices, rewritten atomically after every
// change.
class PlanNotices final {
  public:
    enum class Kind { Warning, Allowance, Forecast };

    // What was sent for one profile in the period starting on `periodFirst`.
    struct Sent final {
        CalendarDay periodFirst{};
        // The plan's allowance and warning level the flags were set under: a level is re-armed
        // only when an edit of these leaves it no longer crossed.
        std::uint64_t limitBytes = 0;
        int warnPercent = 0;
        bool warning = false;
        bool allowance = false;
        bool forecast = false;
    };

    // The notices due now for `profileName`, marked as sent. A new period starts silent (its
    // levels already crossed are sent once); a level no longer crossed after an edit of the plan
    // (the allowance raised in mid-period) is re-armed; a level still crossed is never sent
    // twice, nor one whose figure fell back only because counts were lost. The forecast is sent
    // at most once per period, while the warning level is not yet crossed, when runOutDay falls
    // before the period's last day. Of the two levels only the highest newly crossed is sent
    // (the allowance marks the warning sent too). Order: Forecast, then the level.
    std::vector<Kind> Due(const std::string& profileName, const DataPlan& plan,
                          const PlanStatus& status);
    // Forgets a profile (removed, or its plan taken away).
    void Forget(const std::string& profileName);

    // The state file's path from the environment (empty when neither XDG_STATE_HOME, absolute,
    // nor HOME is set).
    static std::string DefaultPath();
    // Reads `path`; a missing file is an empty state; false with `reason` when it could not be
    // read (the state then stays empty: a warning may come twice, none is lost).
    bool Load(const std::string& path, std::string& reason);
    // Writes the whole state atomically (temporary file in the same folder, renamed over it;
    // the folder is made 0700 when missing). False with `reason` on failure.
    bool Save(const std::string& path, std::string& reason) const;

    std::map<std::string, Sent> sent;
};
