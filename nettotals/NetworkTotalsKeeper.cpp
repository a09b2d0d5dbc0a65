#include "nettotals/NetworkTotalsKeeper.h"

#include "storage/ProfileStore.h"

NetworkTotalsKeeper::NetworkTotalsKeeper(ProfileStore& profiles) : profiles(profiles) {}

void NetworkTotalsKeeper::SetNetworks(const std::vector<NetworkDayCounts::Network>& networks) {
    profiles.Edit([&](std::vector<Profile>&) { counts.SetNetworks(networks); });
}

std::string NetworkTotalsKeeper::Open(const std::string& dataDirectory) {
    const NetworkTotalsResult opened = store.Open(dataDirectory);
    return opened.message;
}

NetworkTotalsKeeper::Outcome NetworkTotalsKeeper::Save() {
    profiles.Edit([&](std::vector<Profile>&) { counts.Take(batch); });
    if (!store.IsOpen() || batch.empty()) {
        return {};
    }
    const NetworkTotalsResult saved = store.Save(batch);
    if (saved.ok) {
        batch.clear();
        return {};
    }
    Outcome outcome{false, {}, saved.message};
    if (!failureShown) {
        failureShown = true;
        outcome.show = saved.message;
    }
    return outcome;
}
