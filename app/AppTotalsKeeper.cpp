/*
 * Moves per-application counts from the attribution into the store, and joins the two again for
 * readers. A save has a fixed order: wait for lookups if asked, prepare the rows under the profile
 * lock, write them, then report the result to the attribution. The writing calls do nothing until
 * Open has succeeded, while reading needs only the attribution. The meter's thread and the UI
 * thread meet in the last pass's rates, which passLock guards.
 */
#include "app/AppTotalsKeeper.h"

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
    // Counts are held by list position, so the names are copied and the rows prepared within one
    // Read: a change of the list in between would give rows the wrong name. The write itself comes
    // after the lock is released.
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
    // Open sets the same flag, so after a failed open no later failure fills show.
    if (!failureShown) {
        failureShown = true;
        outcome.show = why;
    }
    return outcome;
}

void AppTotalsKeeper::TakePass() {
    if (attribution == nullptr) {
        return;
    }
    // Edit is used for its lock alone; the list stays as it is.
    profiles.Edit([&](std::vector<Profile>&) { attribution->TakePassBytes(passScratch); });
    std::vector<PassRate> named;
    named.reserve(passScratch.size());
    for (const FlowAttribution::PassBytes& bytes : passScratch) {
        const AppIdentifier::Identity app = attribution->Application(bytes.application);
        named.push_back({app.id, app.name, bytes.down, bytes.up});
    }
    // Names are looked up before this lock is taken, so a reader waits only for the move.
    std::lock_guard guard(passLock);
    lastPass = std::move(named);
}

std::vector<AppTotalsSource::PassRate> AppTotalsKeeper::PassRates() {
    std::lock_guard guard(passLock);
    return lastPass;
}

bool AppTotalsKeeper::DayRows(const std::string& profile, CalendarDay first, CalendarDay last,
                              std::vector<AppDayRow>& rows) {
    rows.clear();
    if (attribution == nullptr) {
        return false;
    }
    std::vector<AppDayRow> unsaved;
    profiles.Read([&](const std::vector<Profile>& list) {
        // The first profile of that name, as the windows find profiles by name.
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].name == profile) {
                attribution->UnsavedRows(i, profile, first, last, unsaved);
                break;
            }
        }
    });
    if (store.IsOpen()) {
        store.Rows(profile, first, last, rows);
    }
    // Appended, not merged: an application with both stored and unsaved counts for one day has a
    // row from each, and the reader must add them.
    rows.insert(rows.end(), unsaved.begin(), unsaved.end());
    return true;
}
