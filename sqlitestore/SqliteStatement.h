#pragma once

#include <cstdint>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// Owns one prepared SQLite statement of a connection that outlives it. Parameters are numbered
// from 1 and columns from 0, as in SQLite's C API; every call returns SQLite's result code.
class SqliteStatement final {
  public:
    // Prepares the first statement of `sql`; Valid() is false (and `Prepared()` holds SQLite's
    // code) when it could not be prepared.
    SqliteStatement(sqlite3* connection, std::string_view sql);
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    bool Valid() const { return statement != nullptr; }
    int Prepared() const { return prepared; }

    // Texts are copied by SQLite, so the view need not outlive the call; embedded NULs are kept.
    int Bind(int index, std::string_view text);
    int Bind(int index, std::int64_t value);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    // Steps past every row: SQLITE_OK when the statement finished, else the error code.
    int RunToEnd();
    // Makes the statement ready to run again with new parameters.
    void Reset();

    std::int64_t Integer(int column) const;
    // The column's bytes, valid until the next Step, Reset or the statement's end.
    std::string_view Text(int column) const;

  private:
    sqlite3_stmt* statement = nullptr;
    int prepared = 0;
};
