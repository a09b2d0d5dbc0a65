#include "app/AppTotalsKeeper.h"

#include "apps/FlowAttribution.h"
#include "storage/ProfileStore.h"

AppTotalsKeeper::AppTotalsKeeper(ProfileStore& store, FlowAttribution* split)
    : profiles(store), attribution(split) {}

std::string AppTotalsKeeper::Open(const std::string& dataDirectory,
                                  std::span<const std::string> loaded) {
    if (attribution == nullptr) {
        return {};
    }
    const AppTotalsResult opened = store.Open(dataDirectory);
    if (!opened.ok) {
        // Told now; later saves have nothing to add to it.
        failureShown = true;
        return opened.message;
    }
    for (const std::string& name : loaded) {
        bool restored = false;
        store.RestoreProfile(name, restored);
    }
    return opened.message;
}

void AppTotalsKeeper::TakeCounts(std::span<const std::string> names) {
    if (Enabled()) {
        attribution->PrepareSave(names);
    }
}

AppTotalsKeeper::Outcome AppTotalsKeeper::Save(int lookupWaitMs) {
    if (!Enabled()) {
        return {};
    }
    if (lookupWaitMs > 0) {
        attribution->WaitForLookups(lookupWaitMs);
    }
    std::span<const AppDayRow> rows;
    profiles.Read([&](const std::vector<Profile>& list) {
        std::vector<std::string> names;
        names.reserve(list.size());
        for (const Profile& profile : list) {
            names.push_back(profile.name);
        }
        rows = attribution->PrepareSave(names);
    });
    const AppTotalsResult saved = store.Save(rows);
    attribution->SaveFinished(saved.ok);
    return saved.ok ? Outcome{} : Failed(saved.message);
}

AppTotalsKeeper::Outcome AppTotalsKeeper::RemoveProfile(const std::string& name) {
    if (!Enabled()) {
        return {};
    }
    const AppTotalsResult removed = store.RemoveProfile(name);
    return removed.ok ? Outcome{} : Failed(removed.message);
}

AppTotalsKeeper::Outcome AppTotalsKeeper::Failed(const std::string& why) {
    Outcome outcome{false, {}, why};
    if (!failureShown) {
        failureShown = true;
        outcome.show = why;
    }
    return outcome;
}
