#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sqlitestore/SqliteDatabase.h"
#include "sqlitestore/SqliteStatement.h"
#include "tests/storage/TempDirectory.h"

namespace {

namespace fs = std::filesystem;

// A store unlike both real ones: another name in messages, another file, a later schema
// version. Its table has no IF NOT EXISTS, so making the schema twice would fail.
SqliteDatabase::Kind Figures() {
    return {"test figures", "figures.sqlite", 3,
            "CREATE TABLE figures (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
            "PRAGMA user_version = 3;"};
}

std::int64_t Single(sqlite3* db, const char* sql) {
    SqliteStatement select(db, sql);
    EXPECT_EQ(select.Step(), SQLITE_ROW) << sql;
    return select.Integer(0);
}

// Leaves in `dir` a file of the same store written by a later version (schema 4).
void MakeLaterFile(const TempDirectory& dir) {
    SqliteDatabase made(Figures());
    ASSERT_TRUE(made.Open(dir.Path()).ok);
    ASSERT_EQ(sqlite3_exec(made.get(), "PRAGMA user_version = 4", nullptr, nullptr, nullptr),
              SQLITE_OK);
}

int Add(sqlite3* db, const char* name, std::int64_t value) {
    SqliteStatement add(db, "INSERT INTO figures (name, value) VALUES (?1, ?2)");
    if (!add.Valid()) {
        return add.Prepared();
    }
    add.Bind(1, name);
    add.Bind(2, value);
    return add.RunToEnd();
}

TEST(SqliteDatabaseTest, SchemaIsMadeOnceAndAFailedStepRollsTheWholeTransactionBack) {
    TempDirectory dir;
    SqliteDatabase database(Figures());
    const SqliteResult opened = database.Open(dir.Path());
    ASSERT_TRUE(opened.ok) << opened.message;
    EXPECT_EQ(opened.message, "");
    EXPECT_EQ(database.Path(), dir.Prefix() + "figures.sqlite");
    EXPECT_EQ(Single(database.get(), "PRAGMA user_version"), 3);

    ASSERT_TRUE(
        database
            .InTransaction("add the test figures", [&] { return Add(database.get(), "kept", 1); })
            .ok);
    // The second row breaks the key after the first was written: neither stays.
    const SqliteResult failed = database.InTransaction("add the test figures", [&] {
        const int first = Add(database.get(), "new", 2);
        return first != SQLITE_OK ? first : Add(database.get(), "kept", 3);
    });
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, "Could not add the test figures (" + database.Path() +
                                  "): UNIQUE constraint failed: figures.name.");
    EXPECT_EQ(Single(database.get(), "SELECT count(*) FROM figures"), 1);
    EXPECT_EQ(Single(database.get(), "SELECT value FROM figures WHERE name = 'kept'"), 1);
    // The connection is out of the failed transaction: the next one commits.
    ASSERT_TRUE(
        database
            .InTransaction("add the test figures", [&] { return Add(database.get(), "new", 2); })
            .ok);

    database.Close();
    const SqliteResult reopened = database.Open(dir.Path());
    ASSERT_TRUE(reopened.ok) << reopened.message;
    EXPECT_EQ(Single(database.get(), "SELECT count(*) FROM figures"), 2);
    database.Close();

    bool missing = true;
    const SqliteResult read = database.OpenReadOnly(dir.Path(), missing);
    ASSERT_TRUE(read.ok) << read.message;
    EXPECT_FALSE(missing);
    EXPECT_EQ(Single(database.get(), "SELECT sum(value) FROM figures"), 3);
}

// Every message the stores show is worded once here, with the store's name for what it keeps.
TEST(SqliteDatabaseTest, MessagesNameWhatTheStoreKeeps) {
    struct Case {
        const char* what;
        // Makes what the case needs in `dir` and runs the call on `database`; its result.
        SqliteResult (*run)(SqliteDatabase& database, const TempDirectory& dir);
        bool ok;
        // The message, with "<dir>" standing for the temporary directory; "" for none.
        std::string message;
        // Only the start of the message is fixed (it goes on with a time or an error).
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"a transaction while closed",
         [](SqliteDatabase& database, const TempDirectory&) {
             return database.InTransaction("save the test figures", [] { return SQLITE_OK; });
         },
         false, "Could not save the test figures: the test figures file is not open."},
        {"no folder to make it in",
         [](SqliteDatabase& database, const TempDirectory& dir) {
             return database.Open(dir.Prefix() + "gone/data");
         },
         false, "Could not make the folder for the test figures (<dir>/gone/data): ", true},
        {"a later schema",
         [](SqliteDatabase& database, const TempDirectory& dir) {
             MakeLaterFile(dir);
             return database.Open(dir.Path());
         },
         false,
         "The test figures file <dir>/figures.sqlite was written by a later version of Ratewick "
         "(schema 4); it is left as it is and test figures are not kept."},
        {"a damaged file",
         [](SqliteDatabase& database, const TempDirectory& dir) {
             std::ofstream(dir.Prefix() + "figures.sqlite") << std::string(5000, 'x');
             return database.Open(dir.Path());
         },
         true,
         "The test figures file was damaged; it has been kept as "
         "<dir>/figures.sqlite.damaged-",
         true},
        {"nothing kept yet, to read",
         [](SqliteDatabase& database, const TempDirectory& dir) {
             bool missing = false;
             SqliteResult result = database.OpenReadOnly(dir.Path(), missing);
             EXPECT_TRUE(missing);
             return result;
         },
         false, "No test figures have been kept yet: <dir>/figures.sqlite does not exist."},
        {"a later schema, to read",
         [](SqliteDatabase& database, const TempDirectory& dir) {
             MakeLaterFile(dir);
             bool missing = true;
             SqliteResult result = database.OpenReadOnly(dir.Path(), missing);
             EXPECT_FALSE(missing);
             return result;
         },
         false,
         "The test figures file <dir>/figures.sqlite was written by a later version of Ratewick "
         "(schema 4); this version cannot read it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        SqliteDatabase database(Figures());
        const SqliteResult result = c.run(database, dir);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(database.IsOpen(), c.ok);
        std::string expected = c.message;
        if (const auto at = expected.find("<dir>"); at != std::string::npos) {
            expected.replace(at, 5, dir.Path());
        }
        EXPECT_EQ(c.prefix ? result.message.substr(0, expected.size()) : result.message, expected);
    }
}

} // namespace
