#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "apps/FlowAttribution.h"
#include "apptotals/AppTotalsSource.h"
#include "apptotals/AppTotalsStore.h"

class ProfileStore;

// Keeps the per-application split of the profiles' counting (FlowAttribution) in the data
// directory's AppTotalsStore, alongside the profiles' own saves. No Qt; the UI thread's.
//
// Rows are named by profile position until they are prepared, so every change of the profile
// list is preceded by TakeCounts under the store's lock; a save then names them. A failed save
// keeps its rows in the attribution's batch for the next one (the store's contract), and its
// message is handed out once per run, as a failed profile save is shown once.
//
// It is also what the windows read the totals through (AppTotalsSource): stored rows and the
// attribution's unsaved ones, and the rates' per-application figure of each pass.
class AppTotalsKeeper final : public AppTotalsSource {
  public:
    // A save's outcome: `show` is for the user, non-empty only for the first failure of the
    // run; `why` always says what failed.
    struct Outcome {
        bool ok = true;
        std::string show;
        std::string why;
    };

    // `profiles` and `attribution` are borrowed; `attribution` may be null (no attribution:
    // every call then does nothing and succeeds).
    AppTotalsKeeper(ProfileStore& profiles, FlowAttribution* attribution);

    // Opens the store in `dataDirectory` and brings back the rows of the profiles loaded from
    // files (`loaded`), as their files may have come back from the Trash. The answer is a
    // message to show once: a damaged file set aside, or why the store could not open (then
    // nothing is saved this run and the counts stay in the attribution's bounded table).
    std::string Open(const std::string& dataDirectory, std::span<const std::string> loaded);

    // Under the profile store's lock, with `names` the profile list as it stands before it
    // changes: moves what was counted by position into the rows to save.
    void TakeCounts(std::span<const std::string> names);

    // Prepares what was counted (names from the store's Read), saves it and tells the
    // attribution. `lookupWaitMs` > 0 first lets the lookups in flight finish (the last save).
    Outcome Save(int lookupWaitMs = 0);

    // A profile whose file went to the Trash: its rows are set aside with it. Save first, so
    // that its last counts go too.
    Outcome RemoveProfile(const std::string& name);

    // The rate meter's pass (its thread): takes the selected profile's bytes per application
    // since the last pass, for PassRates. Takes the profile lock; the meter's counter lock
    // must not be held.
    void TakePass();

    // AppTotalsSource, UI thread (the thread of the saves, whose batch the unsaved rows read).
    bool DayRows(const std::string& profile, CalendarDay first, CalendarDay last,
                 std::vector<AppDayRow>& rows) override;
    std::vector<PassRate> PassRates() override;

    bool Enabled() const { return attribution != nullptr && store.IsOpen(); }
    // For tests: the store as opened.
    const AppTotalsStore& Store() const { return store; }

  private:
    Outcome Failed(const std::string& why);

    ProfileStore& profiles;
    FlowAttribution* attribution = nullptr;
    AppTotalsStore store;
    bool failureShown = false;

    // The rate meter's thread only.
    std::vector<FlowAttribution::PassBytes> passScratch;
    // The last pass, named: written by the meter's thread, read by the UI thread.
    std::mutex passLock;
    std::vector<PassRate> lastPass;
};
