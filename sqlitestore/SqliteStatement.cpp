/*
 * Owns a prepared statement and forwards SQLite's result codes. A caller binds parameters, steps,
 * reads the columns of the current row, and calls Reset before binding for another run.
 */
#include "sqlitestore/SqliteStatement.h"

#include <sqlite3.h>

SqliteStatement::SqliteStatement(sqlite3* connection, std::string_view sql) {
    prepared = sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement,
                                  nullptr);
    if (prepared != SQLITE_OK) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(statement);
}

int SqliteStatement::Bind(int index, std::string_view text) {
    // An empty view may have no data at all, which SQLite would bind as NULL.
    const char* bytes = text.empty() ? "" : text.data();
    return sqlite3_bind_text64(statement, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int SqliteStatement::Bind(int index, std::int64_t value) {
    return sqlite3_bind_int64(statement, index, value);
}

int SqliteStatement::Step() {
    return sqlite3_step(statement);
}

int SqliteStatement::RunToEnd() {
    int code = SQLITE_ROW;
    while (code == SQLITE_ROW) {
        code = Step();
    }
    // SQLITE_DONE becomes SQLITE_OK, so a caller has a single success code to compare with.
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

void SqliteStatement::Reset() {
    sqlite3_reset(statement);
    // sqlite3_reset keeps the bound values; without this, a parameter left unbound in the next run
    // would silently reuse its old value.
    sqlite3_clear_bindings(statement);
}

std::int64_t SqliteStatement::Integer(int column) const {
    return sqlite3_column_int64(statement, column);
}

std::string_view SqliteStatement::Text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (bytes == nullptr) {
        return {};
    }
    // The length is asked for after the text, because sqlite3_column_text may convert the value
    // and so change its size.
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}
