/*
 * Keeps the day rows in SQLite over one connection, which must be opened before the other calls.
 * Each method that changes rows hands its statements to InTransaction as a lambda, and the first
 * failing code it returns undoes the whole change. Removing a profile moves its rows from app_days
 * to removed_app_days under a new removal number, and restoring moves back those with the highest
 * number for that name. Totals is built on Rows, so both see the same days and fail for the same
 * reasons.
 */
#include "apptotals/AppTotalsStore.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <sqlite3.h>

#include "sqlitestore/SqliteStatement.h"
#include "sqlitestore/StoredValues.h"

namespace {

// The key order (profile, day, app) is also the storage order of a table without rowid, so one
// profile's range of days is read as one contiguous run. The typeof checks matter because SQLite
// turns an overflowing integer sum into a floating-point value, which they would reject.
constexpr const char* kSchema = R"sql(
CREATE TABLE app_days (
    profile TEXT NOT NULL,
    day INTEGER NOT NULL, -- the local calendar day as yyyymmdd
    app TEXT NOT NULL,
    name TEXT NOT NULL,
    download INTEGER NOT NULL CHECK (typeof(download) = 'integer' AND download >= 0),
    upload INTEGER NOT NULL CHECK (typeof(upload) = 'integer' AND upload >= 0),
    PRIMARY KEY (profile, day, app)
) WITHOUT ROWID;
-- The rows of removed profiles, kept until a file of that name is loaded again. `removal`
-- orders the removals of one name (it is never reused); removed_at is in Unix seconds.
CREATE TABLE removed_profiles (
    removal INTEGER PRIMARY KEY AUTOINCREMENT,
    profile TEXT NOT NULL,
    removed_at INTEGER NOT NULL
);
CREATE INDEX removed_profiles_by_name ON removed_profiles (profile, removal);
CREATE TABLE removed_app_days (
    removal INTEGER NOT NULL REFERENCES removed_profiles (removal),
    day INTEGER NOT NULL,
    app TEXT NOT NULL,
    name TEXT NOT NULL,
    download INTEGER NOT NULL,
    upload INTEGER NOT NULL,
    PRIMARY KEY (removal, day, app)
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

// `excluded` is the incoming row: on a clash its name replaces the stored one while its counts are
// added to the stored counts.
constexpr const char* kAddRow =
    "INSERT INTO app_days (profile, day, app, name, download, upload) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (profile, day, app) DO UPDATE SET name = excluded.name, "
    "download = " RATEWICK_SATURATING_ADD(
        "download", "excluded.download") ", "
                                         "upload = " RATEWICK_SATURATING_ADD("upload",
                                                                             "excluded.upload");

// "WHERE true" lets the parser tell the upsert clause from a join constraint.
constexpr const char* kMoveRows =
    "INSERT INTO app_days (profile, day, app, name, download, upload) "
    "SELECT ?2, day, app, name, download, upload FROM app_days WHERE profile = ?1 AND true "
    "ON CONFLICT (profile, day, app) DO UPDATE SET "
    "download = " RATEWICK_SATURATING_ADD(
        "download", "excluded.download") ", "
                                         "upload = " RATEWICK_SATURATING_ADD("upload",
                                                                             "excluded.upload");

AppTotalsResult Result(SqliteResult result) {
    return {result.ok, std::move(result.message)};
}

} // namespace

AppTotalsStore::AppTotalsStore()
    : connection({"application totals", kFileName, kSchemaVersion, kSchema}) {}
AppTotalsStore::~AppTotalsStore() = default;

void AppTotalsStore::Close() {
    connection.Close();
}

AppTotalsResult AppTotalsStore::Open(const std::string& dataDirectory) {
    return Result(connection.Open(dataDirectory));
}

AppTotalsResult AppTotalsStore::OpenReadOnly(const std::string& dataDirectory, bool& missing) {
    return Result(connection.OpenReadOnly(dataDirectory, missing));
}

AppTotalsResult AppTotalsStore::Failure(const std::string& doing, int code) const {
    return Result(connection.Failure(doing, code));
}

AppTotalsResult AppTotalsStore::InTransaction(const std::string& doing,
                                              const std::function<int()>& work) {
    return Result(connection.InTransaction(doing, work));
}

AppTotalsResult AppTotalsStore::Save(std::span<const AppDayRow> increments) {
    // All days are checked before the transaction starts, so one bad row refuses the whole batch
    // with nothing written, even if that row has no bytes to add.
    for (const AppDayRow& row : increments) {
        if (!StoredValues::IsStoredDay(row.day)) {
            return AppTotalsResult::Failure(
                "Could not save the application totals: a row of profile \"" + row.profile +
                "\" has no valid day.");
        }
    }
    return InTransaction("save the application totals", [&] {
        // One statement is prepared for the whole batch and run again for each row. It is local to
        // the lambda, so it is gone before the transaction is committed.
        SqliteStatement add(connection.get(), kAddRow);
        if (!add.Valid()) {
            return add.Prepared();
        }
        for (const AppDayRow& row : increments) {
            // A skipped row leaves no trace: it neither creates a day entry nor updates the stored
            // name.
            if (row.download == 0 && row.upload == 0) {
                continue;
            }
            // SQLite refuses new bindings on a statement that has run and was not reset.
            add.Reset();
            add.Bind(1, row.profile);
            add.Bind(2, StoredValues::DayKey(row.day));
            add.Bind(3, row.app);
            add.Bind(4, row.name);
            add.Bind(5, StoredValues::Clamped(row.download));
            add.Bind(6, StoredValues::Clamped(row.upload));
            // Leaving here also undoes the rows added earlier in the loop, which is what lets the
            // caller send the same batch again without counting them twice.
            if (const int code = add.RunToEnd(); code != SQLITE_OK) {
                return code;
            }
        }
        return SQLITE_OK;
    });
}

AppTotalsResult AppTotalsStore::Rows(const std::string& profile, CalendarDay first,
                                     CalendarDay last, std::vector<AppDayRow>& rows) const {
    // Cleared before any check, so every early failure leaves it empty as well.
    rows.clear();
    if (!connection.IsOpen()) {
        return AppTotalsResult::Failure(
            "Could not read the application totals: the file is not open.");
    }
    if (!StoredValues::IsStoredDay(first) || !StoredValues::IsStoredDay(last)) {
        return AppTotalsResult::Failure("Could not read the application totals: no valid day.");
    }
    // Keys of the form yyyymmdd sort as the dates do (20240131 comes before 20240201), so BETWEEN
    // selects a range of days across months and years. If `first` is after `last`, nothing matches
    // and the call succeeds with no rows.
    SqliteStatement select(connection.get(),
                           "SELECT day, app, name, download, upload FROM app_days "
                           "WHERE profile = ?1 AND day BETWEEN ?2 AND ?3 ORDER BY day, app");
    if (!select.Valid()) {
        return Failure("read the application totals", select.Prepared());
    }
    select.Bind(1, profile);
    select.Bind(2, StoredValues::DayKey(first));
    select.Bind(3, StoredValues::DayKey(last));
    int code = SQLITE_ROW;
    while ((code = select.Step()) == SQLITE_ROW) {
        // Result columns count from 0, unlike the parameters bound above, which count from 1.
        rows.push_back({profile, StoredValues::KeyDay(select.Integer(0)),
                        std::string(select.Text(1)), std::string(select.Text(2)),
                        StoredValues::Count(select.Integer(3)),
                        StoredValues::Count(select.Integer(4))});
    }
    // The loop ends on any code but SQLITE_ROW. Only SQLITE_DONE means all rows were read; after
    // an error the rows gathered so far are dropped, so that a partial range is not taken for a
    // full one.
    if (code != SQLITE_DONE) {
        rows.clear();
        return Failure("read the application totals", code);
    }
    return AppTotalsResult::Success();
}

AppTotalsResult AppTotalsStore::Totals(const std::string& profile, CalendarDay first,
                                       CalendarDay last, std::vector<AppTotal>& totals) const {
    totals.clear();
    std::vector<AppDayRow> rows;
    AppTotalsResult read = Rows(profile, first, last, rows);
    if (!read.ok) {
        return read;
    }
    // By day then application, so the last row of an application gives its latest name.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const AppDayRow& a, const AppDayRow& b) { return a.app < b.app; });
    // Sorting has put an application's rows next to each other, so comparing with the last total
    // is enough to find where a new one starts. Rows of 5 and 7 bytes on two days become one total
    // of 12 with the second day's name.
    for (AppDayRow& row : rows) {
        if (totals.empty() || totals.back().app != row.app) {
            totals.push_back({std::move(row.app), {}, 0, 0});
        }
        AppTotal& total = totals.back();
        total.name = std::move(row.name);
        total.download = StoredValues::SaturatingSum(total.download, row.download);
        total.upload = StoredValues::SaturatingSum(total.upload, row.upload);
    }
    // The totals arrive in id order, and a stable sort keeps that order among equal ones.
    std::stable_sort(totals.begin(), totals.end(),
                     [](const AppTotal& a, const AppTotal& b) { return a.Total() > b.Total(); });
    return AppTotalsResult::Success();
}

AppTotalsResult AppTotalsStore::RenameProfile(const std::string& from, const std::string& to) {
    // With equal names the steps below would add the rows to themselves and then delete them all.
    if (from == to) {
        return AppTotalsResult::Success();
    }
    return InTransaction("rename the profile's application totals", [&] {
        // Where both profiles have the same day and application, 10 bytes under `to` and 5 under
        // `from` become 15, and the name `to` had is kept. The copy must come before the delete,
        // which takes away its source.
        SqliteStatement move(connection.get(), kMoveRows);
        if (!move.Valid()) {
            return move.Prepared();
        }
        move.Bind(1, from);
        move.Bind(2, to);
        if (const int code = move.RunToEnd(); code != SQLITE_OK) {
            return code;
        }
        SqliteStatement remove(connection.get(), "DELETE FROM app_days WHERE profile = ?1");
        if (!remove.Valid()) {
            return remove.Prepared();
        }
        remove.Bind(1, from);
        return remove.RunToEnd();
    });
}

AppTotalsResult AppTotalsStore::RemoveProfile(const std::string& name) {
    return InTransaction("set the removed profile's application totals aside", [&] {
        sqlite3* db = connection.get();
        // A profile without rows gets no removal record. An empty one would become the latest for
        // its name, and RestoreProfile would pick it over an older removal that has rows.
        SqliteStatement any(db, "SELECT EXISTS (SELECT 1 FROM app_days WHERE profile = ?1)");
        if (!any.Valid()) {
            return any.Prepared();
        }
        any.Bind(1, name);
        // SELECT EXISTS yields one row whether or not anything matches, so another code here is a
        // failure, not a "no".
        if (const int code = any.Step(); code != SQLITE_ROW) {
            return code;
        }
        if (any.Integer(0) == 0) {
            return SQLITE_OK;
        }
        SqliteStatement record(
            db, "INSERT INTO removed_profiles (profile, removed_at) VALUES (?1, ?2)");
        if (!record.Valid()) {
            return record.Prepared();
        }
        record.Bind(1, name);
        record.Bind(2, static_cast<std::int64_t>(std::time(nullptr)));
        if (const int code = record.RunToEnd(); code != SQLITE_OK) {
            return code;
        }
        // An INTEGER PRIMARY KEY is the table's rowid, so this is the removal number just
        // assigned, and it ties the copied rows to their record.
        const std::int64_t removal = sqlite3_last_insert_rowid(db);
        // No column list is given, so the selected values must stay in the order in which
        // removed_app_days declares its columns.
        SqliteStatement keep(db, "INSERT INTO removed_app_days "
                                 "SELECT ?2, day, app, name, download, upload FROM app_days "
                                 "WHERE profile = ?1");
        SqliteStatement remove(db, "DELETE FROM app_days WHERE profile = ?1");
        // Both statements are checked and given the name before either runs; only `keep` has a
        // second parameter, bound after the loop. It then runs first, since `remove` deletes the
        // rows it copies.
        for (SqliteStatement* step : {&keep, &remove}) {
            if (!step->Valid()) {
                return step->Prepared();
            }
            step->Bind(1, name);
        }
        keep.Bind(2, removal);
        if (const int code = keep.RunToEnd(); code != SQLITE_OK) {
            return code;
        }
        return remove.RunToEnd();
    });
}

AppTotalsResult AppTotalsStore::RestoreProfile(const std::string& name, bool& restored) {
    restored = false;
    // Kept apart from `restored` because the commit can still fail after the work has succeeded;
    // `restored` turns true only when both went well.
    bool brought = false;
    AppTotalsResult result = InTransaction("bring back the profile's application totals", [&] {
        sqlite3* db = connection.get();
        SqliteStatement latest(db, "SELECT removal FROM removed_profiles WHERE profile = ?1 "
                                   "ORDER BY removal DESC LIMIT 1");
        SqliteStatement own(db, "SELECT EXISTS (SELECT 1 FROM app_days WHERE profile = ?1)");
        for (SqliteStatement* step : {&latest, &own}) {
            if (!step->Valid()) {
                return step->Prepared();
            }
            step->Bind(1, name);
        }
        // SQLITE_DONE means nothing is set aside under this name, which is a success that changes
        // nothing.
        int code = latest.Step();
        if (code != SQLITE_ROW) {
            return code == SQLITE_DONE ? SQLITE_OK : code;
        }
        const std::int64_t removal = latest.Integer(0);
        if (code = own.Step(); code != SQLITE_ROW) {
            return code;
        }
        // This also makes a repeated call harmless: it finds the rows brought back before and
        // leaves older removals aside.
        if (own.Integer(0) != 0) {
            return SQLITE_OK;
        }
        SqliteStatement bring(db, "INSERT INTO app_days "
                                  "SELECT ?1, day, app, name, download, upload "
                                  "FROM removed_app_days WHERE removal = ?2");
        SqliteStatement dropRows(db, "DELETE FROM removed_app_days WHERE removal = ?2");
        SqliteStatement dropRecord(db, "DELETE FROM removed_profiles WHERE removal = ?2");
        // The order matters: the rows are copied before they are deleted, and deleted before the
        // record they refer to. Any failure returns at once, and the rollback leaves the removal
        // as it was, ready for another try.
        for (SqliteStatement* step : {&bring, &dropRows, &dropRecord}) {
            if (!step->Valid()) {
                return step->Prepared();
            }
            if (step == &bring) {
                step->Bind(1, name);
            }
            step->Bind(2, removal);
            if (code = step->RunToEnd(); code != SQLITE_OK) {
                return code;
            }
        }
        brought = true;
        return SQLITE_OK;
    });
    restored = result.ok && brought;
    return result;
}
