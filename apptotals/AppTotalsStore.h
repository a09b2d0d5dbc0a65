#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "apptotals/AppDayRow.h"
#include "apptotals/AppTotal.h"
#include "apptotals/AppTotalsResult.h"
#include "sqlitestore/SqliteDatabase.h"
#include "storage/CalendarDay.h"

// Per-application day totals of every profile, in the SQLite database "apps.sqlite" of the
// data directory, kept as SqliteDatabase keeps a file: mode 0600, write-ahead log, the schema
// version in `PRAGMA user_version`. No Qt; one object per process, used from one thread at a
// time.
//
// Byte counts are unsigned 64-bit here and signed 64-bit in SQLite: a stored count saturates at
// INT64_MAX (about 9.2 EB), so an increment above it, or one that would carry a count past it,
// leaves the count at INT64_MAX; nothing is refused and nothing wraps.
class AppTotalsStore final {
  public:
    // The schema version this build writes; a database of a later one is never opened.
    static constexpr int kSchemaVersion = 1;
    // The file's name in the data directory.
    static constexpr const char* kFileName = "apps.sqlite";

    AppTotalsStore();
    AppTotalsStore(const AppTotalsStore&) = delete;
    AppTotalsStore& operator=(const AppTotalsStore&) = delete;
    ~AppTotalsStore();

    // Opens (or makes) `<dataDirectory>/apps.sqlite` as SqliteDatabase::Open does: a damaged
    // file is set aside under "apps.sqlite.damaged-<local time>" and a fresh one started (the
    // result then ok with a message to show the user once); a later schema version's file is
    // refused and left exactly as it was.
    AppTotalsResult Open(const std::string& dataDirectory);
    // Opens an existing `<dataDirectory>/apps.sqlite` for Rows and Totals only, as a report
    // does, changing nothing whatever state the file is in; as SqliteDatabase::OpenReadOnly.
    AppTotalsResult OpenReadOnly(const std::string& dataDirectory, bool& missing);
    bool IsOpen() const { return connection.IsOpen(); }
    // The database's path, as Open made it; empty before the first Open.
    const std::string& Path() const { return connection.Path(); }

    // Adds every row of `increments` to the stored day totals in one transaction: either all
    // of them are added or, on any failure (disk full, I/O error, the database busy for longer
    // than a short wait, a row whose day is outside the years 0..9999), none is, and the
    // message says why. Contract: the caller keeps the batch it passed and, after a failure,
    // adds the next increments to it and saves it again later, so no traffic is lost and none
    // is counted twice; after success it starts a new batch. Rows with nothing to add are
    // skipped; rows with the same profile, day and application add up.
    AppTotalsResult Save(std::span<const AppDayRow> increments);

    // The stored rows of `profile` from `first` to `last` (both included), by day and then by
    // application id. Replaces `rows`; it is left empty on failure.
    AppTotalsResult Rows(const std::string& profile, CalendarDay first, CalendarDay last,
                         std::vector<AppDayRow>& rows) const;
    // One total per application of `profile` over the same days, largest total first (equal
    // totals by application id). Replaces `totals`; it is left empty on failure.
    AppTotalsResult Totals(const std::string& profile, CalendarDay first, CalendarDay last,
                           std::vector<AppTotal>& totals) const;

    // Moves the rows of the profile `from` to the profile `to`, as the profile's file follows
    // its new name. Rows `to` already has (there should be none) are added to, not replaced.
    AppTotalsResult RenameProfile(const std::string& from, const std::string& to);
    // Sets the rows of profile `name` aside with the removal's time, as its file goes to the
    // Trash; they no longer count anywhere until RestoreProfile brings them back.
    AppTotalsResult RemoveProfile(const std::string& name);
    // For a profile named `name` that was loaded from a file: brings back the rows of its latest
    // removal, so that a file restored from the Trash gets its application totals again. Rows
    // are brought back only while the profile has none of its own: a new profile that took a
    // removed one's name and has counted traffic is never mixed with the old one's history,
    // whose rows then stay aside. `restored` says whether any came back. Cheap when there is
    // nothing set aside, so it can be called for every profile loaded.
    AppTotalsResult RestoreProfile(const std::string& name, bool& restored);

    void Close();

  private:
    // Lets the tests reach the connection (to cap its pages, which makes a full disk).
    friend struct AppTotalsStoreTestAccess;

    SqliteDatabase connection;

    // `doing` completes "Could not ..." in messages; `code` is SQLite's result code.
    AppTotalsResult Failure(const std::string& doing, int code) const;
    // Runs `work` (which returns SQLite's result code) between BEGIN IMMEDIATE and COMMIT, and
    // rolls everything back when any step fails.
    AppTotalsResult InTransaction(const std::string& doing, const std::function<int()>& work);
};
