#pragma once

#include <functional>
#include <memory>
#include <string>

struct sqlite3;

// The outcome of one call to SqliteDatabase: `message` is a sentence a window can show as it
// is, why the call failed when `ok` is false; when `ok` is true it is empty, except after an
// open that had something to say once (a damaged file set aside).
struct SqliteResult final {
    bool ok = false;
    std::string message;
};

// One SQLite database file of the data directory, opened as the day-total stores keep theirs.
// The store that owns it keeps its own schema, queries and statements; this keeps the file
// private and sound and words every failure with the store's name for its contents. No Qt; used
// from one thread at a time.
//
// The file is made with mode 0600 (and a wider mode of an existing one is narrowed to it);
// SQLite gives its write-ahead log the same mode. The database runs in WAL mode, every commit
// reaching the disk, and carries its schema version in `PRAGMA user_version`.
class SqliteDatabase final {
  public:
    // What one store keeps, fixed for the object's life.
    struct Kind {
        // Names the contents in messages, after "the": "application totals".
        std::string contents;
        // The file's name in the data directory.
        std::string fileName;
        // The schema version this build writes; a database of a later one is never opened.
        int schemaVersion = 0;
        // Makes the tables of a new database and sets `PRAGMA user_version` to schemaVersion.
        std::string schema;
    };

    explicit SqliteDatabase(Kind kind);
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;
    ~SqliteDatabase();

    // Opens (or makes) `<dataDirectory>/<fileName>`; the directory is made (mode 0700) when it
    // is missing, its parent is not. A file that is not a database, or whose quick check fails,
    // is set aside under "<fileName>.damaged-<local time>" (its write-ahead log and shared
    // memory files likewise, all kept byte for byte) and a fresh database is started: the
    // result is then ok with a message to show the user once. A database of a later schema
    // version is refused and left exactly as it was, as is a file that cannot be opened for
    // another reason (busy, no permission, I/O error). Any earlier open is closed first.
    SqliteResult Open(const std::string& dataDirectory);
    // Opens an existing `<dataDirectory>/<fileName>` for reading only, as a report does:
    // nothing is made, written, checkpointed or set aside and no mode changes, whatever state
    // the file is in. While a writer has the database open its committed rows are read through
    // its log; without a log the file is read as it stands, taking no locks and making no log
    // (a writer that starts in the meantime is not seen). A file that does not exist, or that
    // never got its tables, is a failure with `missing` set; one that is damaged, of a later
    // schema version, or not a regular file is refused with `missing` false. Any earlier open
    // is closed first.
    SqliteResult OpenReadOnly(const std::string& dataDirectory, bool& missing);
    bool IsOpen() const { return connection != nullptr; }
    // The open connection for the owner's statements, null when closed. Named as
    // std::unique_ptr's, so that a store's member `connection` still reads as the handle its
    // tests reach.
    sqlite3* get() const { return connection.get(); }
    // The database's path, as the last open made it; empty before the first.
    const std::string& Path() const { return path; }
    void Close();

    // "Could not <doing> (<path>): <SQLite's message>."; `code` is SQLite's result code, whose
    // text stands in when the connection has no message of its own.
    SqliteResult Failure(const std::string& doing, int code) const;
    // Runs `work` (which returns SQLite's result code) between BEGIN IMMEDIATE and COMMIT, and
    // rolls everything back when any step fails; `doing` completes "Could not ..." in the
    // failure's message.
    SqliteResult InTransaction(const std::string& doing, const std::function<int()>& work);

  private:
    struct ConnectionClose {
        void operator()(sqlite3* db) const;
    };

    const Kind kind;
    std::unique_ptr<sqlite3, ConnectionClose> connection;
    std::string path;

    // What Open found at `path`: a database to use, one to set aside, or a failure to report.
    enum class Found { Usable, Damaged, Failed };
    Found Connect(SqliteResult& failure);
    SqliteResult MakeSchema();
};
