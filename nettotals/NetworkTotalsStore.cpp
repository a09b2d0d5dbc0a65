/*
 * Stores per-network traffic as increments in SQLite and reads it back for a range of days. Save
 * merges rows into the table in one transaction, Rows runs the range query, and Totals calls Rows
 * and folds its result in memory. One of the open calls has to succeed before data can be read or
 * saved. File handling and transactions are left to the SqliteDatabase member, whose results are
 * converted to this class's own type.
 */
#include "nettotals/NetworkTotalsStore.h"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "sqlitestore/SqliteStatement.h"
#include "sqlitestore/StoredValues.h"

namespace {

// The key (day, network) is the conflict target of kAddRow, so the two must change together.
// WITHOUT ROWID stores the rows in key order, the order Rows asks for. The typeof checks are
// needed because an INTEGER column in SQLite also accepts text and reals.
constexpr const char* kSchema = R"sql(
CREATE TABLE network_days (
    day INTEGER NOT NULL, -- the local calendar day as yyyymmdd
    network TEXT NOT NULL,
    name TEXT NOT NULL,
    download INTEGER NOT NULL CHECK (typeof(download) = 'integer' AND download >= 0),
    upload INTEGER NOT NULL CHECK (typeof(upload) = 'integer' AND upload >= 0),
    PRIMARY KEY (day, network)
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

// `excluded` is the row the insert tried to add: with 100 stored and 50 arriving, download becomes
// 150. A plain SQL sum past the 64-bit range would turn into a real and fail the table's typeof
// check, hence the saturating macro.
constexpr const char* kAddRow =
    "INSERT INTO network_days (day, network, name, download, upload) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (day, network) DO UPDATE SET name = excluded.name, "
    "download = " RATEWICK_SATURATING_ADD(
        "download", "excluded.download") ", "
                                         "upload = " RATEWICK_SATURATING_ADD("upload",
                                                                             "excluded.upload");

NetworkTotalsResult Result(SqliteResult result) {
    return {result.ok, std::move(result.message)};
}

} // namespace

NetworkTotalsStore::NetworkTotalsStore()
    : connection({"network totals", kFileName, kSchemaVersion, kSchema}) {}
NetworkTotalsStore::~NetworkTotalsStore() = default;

void NetworkTotalsStore::Close() {
    connection.Close();
}

NetworkTotalsResult NetworkTotalsStore::Open(const std::string& dataDirectory) {
    return Result(connection.Open(dataDirectory));
}

NetworkTotalsResult NetworkTotalsStore::OpenReadOnly(const std::string& dataDirectory,
                                                     bool& missing) {
    return Result(connection.OpenReadOnly(dataDirectory, missing));
}

NetworkTotalsResult NetworkTotalsStore::Failure(const std::string& doing, int code) const {
    return Result(connection.Failure(doing, code));
}

NetworkTotalsResult NetworkTotalsStore::InTransaction(const std::string& doing,
                                                      const std::function<int()>& work) {
    return Result(connection.InTransaction(doing, work));
}

NetworkTotalsResult NetworkTotalsStore::Save(std::span<const NetworkDayRow> increments) {
    // Days are checked before the transaction starts, so one bad row rejects the whole batch with
    // nothing written.
    for (const NetworkDayRow& row : increments) {
        if (!StoredValues::IsStoredDay(row.day)) {
            return NetworkTotalsResult::Failure(
                "Could not save the network totals: a row of network \"" + row.network +
                "\" has no valid day.");
        }
    }
    return InTransaction("save the network totals", [&] {
        SqliteStatement add(connection.get(), kAddRow);
        // A statement that did not prepare is reported by returning its code, which InTransaction
        // turns into the failure result.
        if (!add.Valid()) {
            return add.Prepared();
        }
        for (const NetworkDayRow& row : increments) {
            // Skipping the row also leaves the stored name as it is, even if this row carries a
            // newer one.
            if (row.download == 0 && row.upload == 0) {
                continue;
            }
            // One prepared statement serves the whole batch. SQLite refuses new bindings on a
            // statement that has been stepped and not reset, so the reset comes before the binds.
            add.Reset();
            add.Bind(1, StoredValues::DayKey(row.day));
            add.Bind(2, row.network);
            add.Bind(3, row.name);
            // SQLite integers are signed 64-bit, so a larger count is cut to the maximum: 2^63 is
            // stored as 2^63 - 1.
            add.Bind(4, StoredValues::Clamped(row.download));
            add.Bind(5, StoredValues::Clamped(row.upload));
            if (const int code = add.RunToEnd(); code != SQLITE_OK) {
                return code;
            }
        }
        return SQLITE_OK;
    });
}

NetworkTotalsResult NetworkTotalsStore::Rows(CalendarDay first, CalendarDay last,
                                             std::vector<NetworkDayRow>& rows) const {
    rows.clear();
    if (!connection.IsOpen()) {
        return NetworkTotalsResult::Failure(
            "Could not read the network totals: the file is not open.");
    }
    if (!StoredValues::IsStoredDay(first) || !StoredValues::IsStoredDay(last)) {
        return NetworkTotalsResult::Failure("Could not read the network totals: no valid day.");
    }
    // Keys of the form yyyymmdd sort like dates, 20240131 before 20240201, so BETWEEN selects a
    // range of days. A `first` later than `last` matches no row and still succeeds.
    SqliteStatement select(connection.get(),
                           "SELECT day, network, name, download, upload FROM network_days "
                           "WHERE day BETWEEN ?1 AND ?2 ORDER BY day, network");
    if (!select.Valid()) {
        return Failure("read the network totals", select.Prepared());
    }
    select.Bind(1, StoredValues::DayKey(first));
    select.Bind(2, StoredValues::DayKey(last));
    int code = SQLITE_ROW;
    while ((code = select.Step()) == SQLITE_ROW) {
        // The texts are copied into strings because SQLite keeps a column's text only until the
        // next step.
        rows.push_back({StoredValues::KeyDay(select.Integer(0)), std::string(select.Text(1)),
                        std::string(select.Text(2)), StoredValues::Count(select.Integer(3)),
                        StoredValues::Count(select.Integer(4))});
    }
    // The loop also ends on an error. Rows read up to then are dropped so that a partial answer
    // cannot be taken for the full range.
    if (code != SQLITE_DONE) {
        rows.clear();
        return Failure("read the network totals", code);
    }
    return NetworkTotalsResult::Success();
}

NetworkTotalsResult NetworkTotalsStore::Totals(CalendarDay first, CalendarDay last,
                                               std::vector<NetworkTotal>& totals) const {
    totals.clear();
    std::vector<NetworkDayRow> rows;
    NetworkTotalsResult read = Rows(first, last, rows);
    if (!read.ok) {
        return read;
    }
    // By day then network, so the last row of a network gives its latest name.
    std::stable_sort(rows.begin(), rows.end(), [](const NetworkDayRow& a, const NetworkDayRow& b) {
        return a.network < b.network;
    });
    for (NetworkDayRow& row : rows) {
        // A new total starts when the id changes: sorted rows A 10, A 20, B 5 give A 30 and B 5.
        // The id is moved out of the row here, so later comparisons use the one in `totals`.
        if (totals.empty() || totals.back().network != row.network) {
            totals.push_back({std::move(row.network), {}, 0, 0});
        }
        NetworkTotal& total = totals.back();
        total.name = std::move(row.name);
        total.download = StoredValues::SaturatingSum(total.download, row.download);
        total.upload = StoredValues::SaturatingSum(total.upload, row.upload);
    }
    // Groups were made in id order, which the stable sort keeps for equal totals.
    std::stable_sort(
        totals.begin(), totals.end(),
        [](const NetworkTotal& a, const NetworkTotal& b) { return a.Total() > b.Total(); });
    return NetworkTotalsResult::Success();
}
