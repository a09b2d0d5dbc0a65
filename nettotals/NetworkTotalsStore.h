#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "nettotals/NetworkDayRow.h"
#include "nettotals/NetworkTotal.h"
#include "nettotals/NetworkTotalsResult.h"
#include "sqlitestore/SqliteDatabase.h"
#include "storage/CalendarDay.h"

// Per-network day totals of the host's traffic, in the SQLite database "networks.sqlite" of the
// data directory. No Qt; one object per process, used from one thread at a time. Kept as
// SqliteDatabase keeps a file: mode 0600, write-ahead log, the schema version in
// `PRAGMA user_version`, a damaged file set aside, a later version's file refused and left as
// it is; counts saturate at INT64_MAX (StoredValues).
class NetworkTotalsStore final {
  public:
    static constexpr int kSchemaVersion = 1;
    static constexpr const char* kFileName = "networks.sqlite";

    NetworkTotalsStore();
    NetworkTotalsStore(const NetworkTotalsStore&) = delete;
    NetworkTotalsStore& operator=(const NetworkTotalsStore&) = delete;
    ~NetworkTotalsStore();

    // Opens (or makes) `<dataDirectory>/networks.sqlite`, as SqliteDatabase::Open does.
    NetworkTotalsResult Open(const std::string& dataDirectory);
    // Opens an existing file for Rows and Totals only, as a report does; as
    // SqliteDatabase::OpenReadOnly.
    NetworkTotalsResult OpenReadOnly(const std::string& dataDirectory, bool& missing);
    bool IsOpen() const { return connection.IsOpen(); }
    const std::string& Path() const { return connection.Path(); }

    // Adds every row of `increments` in one transaction: all or, on any failure, none, and the
    // message says why. The caller keeps a failed batch, adds to it and saves it again later.
    // Rows with nothing to add are skipped; rows of the same day and network add up and the
    // latest name wins.
    NetworkTotalsResult Save(std::span<const NetworkDayRow> increments);

    // The stored rows from `first` to `last` (both included), by day and then network id.
    // Replaces `rows`; left empty on failure.
    NetworkTotalsResult Rows(CalendarDay first, CalendarDay last,
                             std::vector<NetworkDayRow>& rows) const;
    // One total per network over the same days, largest first (equal totals by network id).
    NetworkTotalsResult Totals(CalendarDay first, CalendarDay last,
                               std::vector<NetworkTotal>& totals) const;

    void Close();

  private:
    // Lets the tests reach the connection (to cap its pages, which makes a full disk).
    friend struct NetworkTotalsStoreTestAccess;

    SqliteDatabase connection;

    NetworkTotalsResult Failure(const std::string& doing, int code) const;
    NetworkTotalsResult InTransaction(const std::string& doing, const std::function<int()>& work);
};
