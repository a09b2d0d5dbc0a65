#pragma once

#include <string>
#include <vector>

#include "nettotals/NetworkDayCounts.h"
#include "nettotals/NetworkTotalsStore.h"

class ProfileStore;

// Keeps the host's per-network day totals (NetworkDayCounts, fed by the accounting) in the data
// directory's NetworkTotalsStore, saved with the profiles. No Qt; the UI thread's. The counts
// are only reached under the profile store's lock, the lock the accounting holds when it feeds
// them. A failed save keeps its rows for the next one, and its message is handed out once per
// run.
class NetworkTotalsKeeper final {
  public:
    struct Outcome {
        bool ok = true;
        std::string show; // for the user: the first failure of the run only
        std::string why;  // always what failed
    };

    // `profiles` is borrowed and outlives this.
    explicit NetworkTotalsKeeper(ProfileStore& profiles);

    // The accounting's sink (ProfileAccounting::SetNetworkSink).
    NetworkSink& Sink() { return counts; }

    // The networks from now on, one per interface (under the profile lock).
    void SetNetworks(const std::vector<NetworkDayCounts::Network>& networks);

    // Opens the store of `dataDirectory` when its file exists; the answer is a message to show
    // once (a damaged file set aside, or why it could not open: then nothing is saved this
    // run). A missing file is made by the first save that has something to keep, so a host
    // whose interfaces are on no network gets none.
    std::string Open(const std::string& dataDirectory);
    // Moves what was counted into the batch and saves it.
    Outcome Save();

    bool Enabled() const { return store.IsOpen(); }
    const NetworkTotalsStore& Store() const { return store; }
    // Rows waiting for a save that succeeds.
    const std::vector<NetworkDayRow>& Batch() const { return batch; }

  private:
    Outcome Failed(const std::string& why);

    ProfileStore& profiles;
    NetworkDayCounts counts; // under the profile lock
    NetworkTotalsStore store;
    std::string directory; // empty until Open
    bool refused = false;  // the store could not open: nothing is saved this run
    std::vector<NetworkDayRow> batch;
    bool failureShown = false;
};
