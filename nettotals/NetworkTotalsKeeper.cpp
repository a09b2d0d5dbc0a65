/*
 * Carries counts from the live counters to the store through a batch that survives failed saves.
 * Open comes first and sets the directory; each Save then drains the counters inside a profile
 * Edit and writes the batch outside it. Once `refused` is set, Save still drains the counters but
 * drops the rows.
 */
#include "nettotals/NetworkTotalsKeeper.h"

#include <cerrno>

#include <sys/stat.h>

#include "storage/ProfileStore.h"

NetworkTotalsKeeper::NetworkTotalsKeeper(ProfileStore& profiles) : profiles(profiles) {}

void NetworkTotalsKeeper::SetNetworks(const std::vector<NetworkDayCounts::Network>& networks) {
    profiles.Edit([&](std::vector<Profile>&) { counts.SetNetworks(networks); });
}

std::string NetworkTotalsKeeper::Open(const std::string& dataDirectory) {
    directory = dataDirectory;
    struct stat status {};
    const std::string path = dataDirectory + "/" + NetworkTotalsStore::kFileName;
    // Only ENOENT counts as having no file. lstat does not follow links, so a dangling link goes
    // on to store.Open instead of passing for a missing file.
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
        return {};
    }
    const NetworkTotalsResult opened = store.Open(dataDirectory);
    refused = !opened.ok;
    return opened.message;
}

NetworkTotalsKeeper::Outcome NetworkTotalsKeeper::Save() {
    profiles.Edit([&](std::vector<Profile>&) { counts.Take(batch); });
    if (refused) {
        // Nothing is kept this run; the counts are not held in memory for it either.
        batch.clear();
        return {};
    }
    // Before Open has set a directory, the drained rows stay in the batch and later ones are added
    // to them.
    if (batch.empty() || directory.empty()) {
        return {};
    }
    if (!store.IsOpen()) {
        // The first rows of a data directory that had none: the file is made now.
        const NetworkTotalsResult opened = store.Open(directory);
        if (!opened.ok) {
            refused = true;
            batch.clear();
            return Failed(opened.message);
        }
    }
    // The store writes all rows or none, so keeping the whole batch after a failure cannot add a
    // row twice on the next try.
    const NetworkTotalsResult saved = store.Save(batch);
    if (saved.ok) {
        batch.clear();
        return {};
    }
    return Failed(saved.message);
}

NetworkTotalsKeeper::Outcome NetworkTotalsKeeper::Failed(const std::string& why) {
    Outcome outcome{false, {}, why};
    if (!failureShown) {
        failureShown = true;
        outcome.show = why;
    }
    return outcome;
}
