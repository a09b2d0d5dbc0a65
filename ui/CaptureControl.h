#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/RateSample.h"

class AppTotalsSource;
class CurrentNetworks;
class ProfileStore;

// The capture side as the main window drives it: the host's address list, the one rate meter
// and the capture of the host's addresses. The application supplies the live implementation;
// tests supply one that records the calls and can refuse a start.
//
// Every call comes from the UI thread.
class CaptureControl {
  public:
    virtual ~CaptureControl() = default;

    // The host's IPv4 addresses as dotted quads, each followed by one blank; may be empty.
    virtual std::string LocalAddresses() = 0;
    // Creates the rate meter handing each pass's sample to `sink` (on the meter's thread), sets
    // its selected profile to 0, its profile list to `profiles` (borrowed) and its interval to
    // 1000 ms, and starts its thread.
    virtual void StartRateMeter(ProfileStore& profiles, RateSink sink) = 0;
    // The meter's selected profile (an index into the profile list); no effect without a meter.
    virtual void SetSelectedProfile(std::int32_t index) = 0;
    // Starts capturing on the host's addresses, beginning with the start-up list `addresses`
    // (the text that LocalAddresses gave) and following the addresses as they come and go.
    // False when capture is impossible.
    virtual bool StartListeners(const std::string& addresses) = 0;
    // Before the last save: has the capture hand over and count what it still holds (frames
    // of up to the last second and a half), so that the save includes them. Waits at most
    // about a second; afterwards nothing more is counted.
    virtual void FinishCapture() {}
    // Stops the capture; nothing is counted afterwards.
    virtual void StopListeners() = 0;
    // Stops the rate meter's thread and waits for it without a time limit.
    virtual void JoinRateMeter() = 0;
    // What the capture is doing, when it is not simply counting: while it is not, the network
    // only looks idle.
    enum class State {
        Reporting,  // counting
        Silent,     // running but reporting nothing for a few seconds (stalled)
        Restarting, // ended unexpectedly and being started again
        Stopped,    // ended and could not be started again: nothing is counted any more
    };
    // `handler` is called on the UI thread with each change of State. A capture that can
    // neither stall nor end never calls it.
    virtual void SetStateHandler(std::function<void(State state)> handler) {
        static_cast<void>(handler);
    }

    // The per-application split of the profiles' counting, kept in the data directory beside
    // the profiles. A capture that splits nothing keeps nothing: these then do nothing.
    //
    // After StartRateMeter: opens the kept totals in `dataDirectory` and brings back those of
    // the profiles loaded from files (`loaded`). A non-empty answer is for the user, once.
    virtual std::string OpenAppTotals(const std::string& dataDirectory,
                                      const std::vector<std::string>& loaded) {
        static_cast<void>(dataDirectory);
        static_cast<void>(loaded);
        return {};
    }
    // Under the profile store's lock, with `names` the list as it stands before an added or
    // removed profile changes it: what was counted by position is named now.
    virtual void TakeAppCounts(const std::vector<std::string>& names) { static_cast<void>(names); }
    struct AppSave {
        bool ok = true;
        std::string show; // for the user: the first failure of the run only
        std::string why;  // what failed, every time
    };
    // Saves what the applications counted; `last`: the program's last save (it lets the
    // lookups in flight finish first). A failed save keeps its rows for the next one.
    virtual AppSave SaveAppTotals(bool last) {
        static_cast<void>(last);
        return {};
    }
    // The profile `name` was removed and its file went to the Trash: its totals go aside too.
    virtual AppSave RemoveAppProfile(const std::string& name) {
        static_cast<void>(name);
        return {};
    }
    // What the windows read the per-application totals and rates through (after
    // StartRateMeter); null when the capture splits nothing. Owned by the capture.
    virtual AppTotalsSource* AppTotals() { return nullptr; }
    // The networks the host is on now, following them (after StartRateMeter); null when they
    // are not read. Owned by the capture.
    virtual CurrentNetworks* Networks() { return nullptr; }
};
