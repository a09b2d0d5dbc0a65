/*
 * Runs the application totals store against real SQLite files in temporary directories and checks
 * both what it returns and what it leaves on disk. Batches go in through `Save` and come back
 * through `Rows` or `Totals`, often after a close and reopen. Failures are provoked from outside:
 * a page limit on the store's own connection, a lock held by a second connection, or bytes written
 * over the closed file. The tests then compare rows, file bytes, modes and directory entries with
 * those from before, since a refused call must change nothing.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "apptotals/AppTotalsStore.h"
#include "tests/storage/TempDirectory.h"

// Reaches the store's connection, to cap its pages (SQLite then reports a full disk).
struct AppTotalsStoreTestAccess {
    // The pointer is borrowed: the store still owns the connection, so a test must not close it
    // and may use it only while the store is open.
    static sqlite3* Connection(AppTotalsStore& store) { return store.connection.get(); }
};

namespace {

namespace fs = std::filesystem;

// SQLite integers are signed 64-bit, so this is the largest count one column value can hold. Twice
// it, 2^64 - 2, still fits an unsigned 64-bit sum.
constexpr std::uint64_t kMax63 = std::numeric_limits<std::int64_t>::max();

CalendarDay Day(int year, int month, int day) {
    return {year, month, day};
}

// Download comes before upload; both have the same type, so swapped arguments would compile.
AppDayRow Row(std::string profile, CalendarDay day, std::string app, std::string name,
              std::uint64_t down, std::uint64_t up) {
    return {std::move(profile), day, std::move(app), std::move(name), down, up};
}

// A file that cannot be opened reads as an empty string, so tests that depend on a log being there
// first assert that its bytes are not empty.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes have left its
    // buffer before a caller opens the file through SQLite.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets callers compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

unsigned Mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Keeps the permission, set-id and sticky bits and drops the file type. `stat` follows links,
    // so a link shows its target's mode.
    return status.st_mode & 07777;
}

// A second connection to the database, as another process would hold.
class OtherConnection final {
  public:
    explicit OtherConnection(const std::string& path) {
        // Without the create flag a missing file is an error here instead of a new empty database.
        // EXPECT is used because ASSERT returns from its function, which a constructor does not
        // allow.
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    // A copy would close the same handle a second time.
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;
    // Closing also rolls back a transaction still open, so a test that stops early does not keep
    // its lock.
    ~OtherConnection() { sqlite3_close_v2(db); }
    int Run(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

  private:
    sqlite3* db = nullptr;
};

std::vector<AppDayRow> AllRows(const AppTotalsStore& store, const std::string& profile) {
    std::vector<AppDayRow> rows;
    // Spans all the days the store accepts, years 0 to 9999, so no saved row can fall outside the
    // range.
    const AppTotalsResult read = store.Rows(profile, Day(0, 1, 1), Day(9999, 12, 31), rows);
    EXPECT_TRUE(read.ok) << read.message;
    return rows;
}

class AppTotalsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { OpenStore(); }
    // Returns void because ASSERT needs it. The message has to be empty as well, since a
    // successful open still uses it to report a damaged file it set aside.
    void OpenStore() {
        const AppTotalsResult opened = store.Open(dir.Path());
        ASSERT_TRUE(opened.ok) << opened.message;
        ASSERT_EQ(opened.message, "");
    }
    void SaveOk(const std::vector<AppDayRow>& batch) {
        // A failed ASSERT leaves only this helper; the calling test goes on to its next line.
        const AppTotalsResult saved = store.Save(batch);
        ASSERT_TRUE(saved.ok) << saved.message;
    }
    std::string DbPath() const { return dir.Prefix() + "apps.sqlite"; }

    // Declared before the store so that it is destroyed after it: the connection is closed while
    // the directory still stands.
    TempDirectory dir;
    AppTotalsStore store;
};

TEST_F(AppTotalsStoreTest, RowsAndTotalsComeBackAfterReopen) {
    // The rows of 28 February and 1 April lie just outside the March range read below, and the one
    // of "Work" shares day and application with a "Home" row, so a missing bound or profile filter
    // would show.
    SaveOk({
        Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 1000, 100),
        Row("Home", Day(2026, 3, 1), "steam", "Steam", 5000, 10),
        Row("Home", Day(2026, 3, 2), "firefox", "Firefox Web Browser", 3000, 300),
        Row("Home", Day(2026, 2, 28), "cups.service", "cups.service", 7, 7),
        Row("Home", Day(2026, 4, 1), "steam", "Steam", 9, 9),
        Row("Work", Day(2026, 3, 1), "firefox", "Firefox", 1, 1),
    });
    store.Close();
    AppTotalsStore reopened;
    // Opened with the trailing separator this time, where the fixture passes the plain path; both
    // have to lead to the same file.
    ASSERT_TRUE(reopened.Open(dir.Prefix()).ok);

    std::vector<AppDayRow> rows;
    ASSERT_TRUE(reopened.Rows("Home", Day(2026, 3, 1), Day(2026, 3, 31), rows).ok);
    EXPECT_EQ(rows, (std::vector<AppDayRow>{
                        Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 1000, 100),
                        Row("Home", Day(2026, 3, 1), "steam", "Steam", 5000, 10),
                        Row("Home", Day(2026, 3, 2), "firefox", "Firefox Web Browser", 3000, 300),
                    }));

    // Firefox's 4400 bytes rank above Steam's 5010 only if the sums are wrong.
    std::vector<AppTotal> totals;
    // Firefox sums over two days to 1000 + 3000 and 100 + 300, and takes its name from the later
    // day.
    ASSERT_TRUE(reopened.Totals("Home", Day(2026, 3, 1), Day(2026, 3, 31), totals).ok);
    EXPECT_EQ(totals, (std::vector<AppTotal>{{"steam", "Steam", 5000, 10},
                                             {"firefox", "Firefox Web Browser", 4000, 400}}));

    // `totals` still holds the two entries from above, so the call has to clear its output even
    // when it finds nothing.
    ASSERT_TRUE(reopened.Totals("Nobody", Day(2026, 1, 1), Day(2026, 12, 31), totals).ok);
    EXPECT_TRUE(totals.empty());
    // A range whose end lies before its start is not an error but an empty result.
    ASSERT_TRUE(reopened.Rows("Home", Day(2026, 3, 31), Day(2026, 3, 1), rows).ok);
    EXPECT_TRUE(rows.empty());
}

TEST_F(AppTotalsStoreTest, DatabaseIsWalWithSchemaVersionAndOwnerOnlyMode) {
    // The log exists only once something has been written, so save before looking at its mode.
    SaveOk({Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 1, 1)});
    EXPECT_EQ(Mode(DbPath()), 0600u);
    EXPECT_EQ(Mode(DbPath() + "-wal"), 0600u);
    sqlite3* db = AppTotalsStoreTestAccess::Connection(store);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM pragma_journal_mode, pragma_user_version", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    EXPECT_EQ(sqlite3_column_int(statement, 1), AppTotalsStore::kSchemaVersion);
    // Comes after the last column read, because the text returned above belongs to the statement.
    sqlite3_finalize(statement);
}

TEST(AppTotalsStoreFileTest, FileIsOwnerOnlyWhateverTheUmaskAndExistingMode) {
    TempDirectory dir;
    const std::string data = dir.Prefix() + "ratewick"; // missing: Open makes it
    // With no umask to hide bits, the exact modes below must come from the store itself. The umask
    // belongs to the whole process, so it is put back before the first ASSERT can leave the test.
    const mode_t previous = ::umask(0);
    AppTotalsStore store;
    const AppTotalsResult opened = store.Open(data);
    ::umask(previous);
    ASSERT_TRUE(opened.ok) << opened.message;
    EXPECT_EQ(Mode(data), 0700u);
    EXPECT_EQ(Mode(data + "/apps.sqlite"), 0600u);
    store.Close();

    // Widened while the store is closed; the next `Open` has to narrow an existing file too, not
    // only one it creates.
    ASSERT_EQ(::chmod((data + "/apps.sqlite").c_str(), 0644), 0);
    ASSERT_TRUE(store.Open(data).ok);
    EXPECT_EQ(Mode(data + "/apps.sqlite"), 0600u);

    // Only the last folder of the path is made, so a missing parent is an error.
    const AppTotalsResult noParent = store.Open(dir.Prefix() + "missing/ratewick");
    EXPECT_FALSE(noParent.ok);
    EXPECT_NE(noParent.message.find("No such file"), std::string::npos) << noParent.message;
    // An empty batch has nothing in it to refuse, so this failure shows that the failed `Open`
    // left no earlier connection in use.
    EXPECT_FALSE(store.Save(std::vector<AppDayRow>{}).ok);
}

// Each case saves its batches in turn and reads profile "P" back whole.
struct EdgeCase {
    const char* what;
    std::vector<std::vector<AppDayRow>> batches;
    // Speaks of the last batch alone; whether earlier ones were saved shows only in `expected`.
    bool lastSaved;
    std::vector<AppDayRow> expected;
};

TEST(AppTotalsStoreEdgeTest, CountsAndKeys) {
    const CalendarDay d = Day(2026, 5, 17);
    // In the first case 1 + 10 + 100 gives 111 and 2 + 20 + 200 gives 222. The id with a NUL is
    // built with its length, 3, because a plain literal would end at "a". In the 30 February case
    // a valid row comes before the bad one, and the count staying at 1 instead of 2 shows that the
    // valid row was dropped with it.
    const std::vector<EdgeCase> cases = {
        {"a day's increments add up, within a batch and across saves; the latest name wins",
         {{Row("P", d, "a", "A", 1, 2), Row("P", d, "a", "A", 10, 20)},
          {Row("P", d, "a", "A2", 100, 200)}},
         true,
         {Row("P", d, "a", "A2", 111, 222)}},
        {"an increment above INT64_MAX is kept at INT64_MAX",
         {{Row("P", d, "a", "A", UINT64_MAX, kMax63 + 1)}},
         true,
         {Row("P", d, "a", "A", kMax63, kMax63)}},
        {"a sum that would pass INT64_MAX stays there instead of wrapping",
         {{Row("P", d, "a", "A", kMax63 - 1, 5)}, {Row("P", d, "a", "A", 5, kMax63)}},
         true,
         {Row("P", d, "a", "A", kMax63, kMax63)}},
        {"nothing to add makes no row",
         {{Row("P", d, "a", "A", 0, 0), Row("P", d, "b", "B", 0, 1)}},
         true,
         {Row("P", d, "b", "B", 0, 1)}},
        {"empty names and ids, NULs and UTF-8 keep their bytes",
         {{Row("", d, "x", "X", 1, 1), Row("P", d, "", "", 2, 2),
           Row("P", d, std::string("a\0b", 3), "Caf\xc3\xa9", 3, 3)}},
         true,
         {Row("P", d, "", "", 2, 2), Row("P", d, std::string("a\0b", 3), "Caf\xc3\xa9", 3, 3)}},
        {"the first and last days of the years 0..9999",
         {{Row("P", Day(0, 1, 1), "a", "A", 1, 0), Row("P", Day(9999, 12, 31), "a", "A", 2, 0)}},
         true,
         {Row("P", Day(0, 1, 1), "a", "A", 1, 0), Row("P", Day(9999, 12, 31), "a", "A", 2, 0)}},
        {"a batch with a day that does not exist is refused whole",
         {{Row("P", d, "a", "A", 1, 1)},
          {Row("P", d, "a", "A", 1, 1), Row("P", Day(2026, 2, 30), "b", "B", 1, 1)}},
         false,
         {Row("P", d, "a", "A", 1, 1)}},
        {"a batch with a year past 9999 is refused whole",
         {{Row("P", d, "a", "A", 1, 1), Row("P", Day(10000, 1, 1), "b", "B", 1, 1)}},
         false,
         {}},
    };
    for (const EdgeCase& edge : cases) {
        SCOPED_TRACE(edge.what);
        // A fresh directory and store for each case, as they all use the profile "P" and mostly
        // the same day.
        TempDirectory dir;
        AppTotalsStore store;
        ASSERT_TRUE(store.Open(dir.Path()).ok);
        AppTotalsResult saved;
        for (const auto& batch : edge.batches) {
            // Overwritten by each batch, so the checks below see the result of the last one.
            saved = store.Save(batch);
        }
        EXPECT_EQ(saved.ok, edge.lastSaved) << saved.message;
        // The message is empty exactly when the save went through.
        EXPECT_EQ(saved.message.empty(), edge.lastSaved) << saved.message;
        EXPECT_EQ(AllRows(store, "P"), edge.expected);
    }
}

TEST_F(AppTotalsStoreTest, TotalsOverManyDaysSaturateAtTheTopOfUint64) {
    // Each day's count is already the most a row can hold, so any larger figure can only arise
    // when `Totals` adds days together.
    SaveOk({Row("P", Day(2026, 1, 1), "a", "A", kMax63, 0),
            Row("P", Day(2026, 1, 2), "a", "A", kMax63, 0),
            Row("P", Day(2026, 1, 1), "b", "B", kMax63, kMax63)});
    std::vector<AppTotal> totals;
    ASSERT_TRUE(store.Totals("P", Day(2026, 1, 1), Day(2026, 1, 2), totals).ok);
    // Two full days are exactly 2^64 - 2: no saturation yet, so no tie and "a" ranks by id.
    EXPECT_EQ(totals,
              (std::vector<AppTotal>{{"a", "A", 2 * kMax63, 0}, {"b", "B", kMax63, kMax63}}));
    // 2^64 - 2 plus 2 is 2^64, one more than the type holds: a wrapping sum would give 0 and drop
    // "a" to the end of the list.
    SaveOk({Row("P", Day(2026, 1, 3), "a", "A", 2, 0)});
    ASSERT_TRUE(store.Totals("P", Day(2026, 1, 1), Day(2026, 1, 3), totals).ok);
    EXPECT_EQ(totals.front(), (AppTotal{"a", "A", UINT64_MAX, 0}));
    EXPECT_EQ(totals.front().Total(), UINT64_MAX);
}

// The names alone come to 400 times 200 bytes, about 80,000, far more than a few database pages.
// The remainder by 28 keeps the days between 1 and 28 March, so all of them exist.
std::vector<AppDayRow> LargeBatch() {
    std::vector<AppDayRow> batch;
    for (int app = 0; app < 400; ++app) {
        batch.push_back(Row("Home", Day(2026, 3, 1 + app % 28), "app-" + std::to_string(app),
                            std::string(200, static_cast<char>('a' + app % 26)), 1000 + app, 7));
    }
    // Shares its key with the row the full-disk test saves beforehand, so that batch adds to an
    // existing row as well as making new ones.
    batch.push_back(Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 5, 5));
    return batch;
}

TEST_F(AppTotalsStoreTest, FullDiskRollsTheWholeBatchBackAndTheSameBatchSavesLater) {
    SaveOk({Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 1000, 100)});
    const std::vector<AppDayRow> before = AllRows(store, "Home");
    // The page limit holds for one connection only, so it has to be set on the store's own.
    sqlite3* db = AppTotalsStoreTestAccess::Connection(store);
    // Two pages more than the file has: the first rows fit, the batch does not.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // Built before the statement is finalized, since the column can no longer be read afterwards.
    const std::string limit =
        "PRAGMA max_page_count = " + std::to_string(sqlite3_column_int64(count, 0) + 2);
    sqlite3_finalize(count);
    ASSERT_EQ(sqlite3_exec(db, limit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

    const std::vector<AppDayRow> batch = LargeBatch();
    const AppTotalsResult full = store.Save(batch);
    EXPECT_FALSE(full.ok);
    EXPECT_NE(full.message.find("full"), std::string::npos) << full.message;
    // Equality with the earlier rows rules out a partial batch: none of the rows that still fitted
    // may remain.
    EXPECT_EQ(AllRows(store, "Home"), before);

    // Lifts the limit on the same open connection: the store has to recover from the failure
    // without being reopened.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1073741823", nullptr, nullptr, nullptr),
              SQLITE_OK);
    SaveOk(batch);
    const std::vector<AppDayRow> after = AllRows(store, "Home");
    // 400 new rows and the Firefox row, which was there before and is added to instead of
    // duplicated.
    EXPECT_EQ(after.size(), 401u);
    std::vector<AppTotal> totals;
    ASSERT_TRUE(store.Totals("Home", Day(2026, 3, 1), Day(2026, 3, 1), totals).ok);
    const auto firefox = std::find_if(totals.begin(), totals.end(),
                                      [](const AppTotal& t) { return t.app == "firefox"; });
    ASSERT_NE(firefox, totals.end());
    // 1000 + 5 and 100 + 5: a higher figure would mean that the failed attempt had counted too.
    EXPECT_EQ(*firefox, (AppTotal{"firefox", "Firefox", 1005, 105}));
}

TEST_F(AppTotalsStoreTest, BusyDatabaseRefusesTheSaveWithoutWritingAnything) {
    SaveOk({Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 1, 1)});
    const std::vector<AppDayRow> batch = {Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 2, 2),
                                          Row("Home", Day(2026, 3, 2), "steam", "Steam", 3, 3)};
    OtherConnection other(DbPath());
    // Takes the write lock at once without writing anything, so the store's save meets a busy
    // database while the data stays as it was.
    ASSERT_EQ(other.Run("BEGIN IMMEDIATE"), SQLITE_OK);
    const AppTotalsResult busy = store.Save(batch);
    EXPECT_FALSE(busy.ok);
    EXPECT_NE(busy.message.find("locked"), std::string::npos) << busy.message;
    ASSERT_EQ(other.Run("COMMIT"), SQLITE_OK);
    EXPECT_EQ(AllRows(store, "Home"),
              (std::vector<AppDayRow>{Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 1, 1)}));
    // The same batch again: Firefox reaches 1 + 2 = 3, where leftovers of the refused save would
    // make it 5.
    SaveOk(batch);
    EXPECT_EQ(AllRows(store, "Home"),
              (std::vector<AppDayRow>{Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 3, 3),
                                      Row("Home", Day(2026, 3, 2), "steam", "Steam", 3, 3)}));
}

TEST_F(AppTotalsStoreTest, RenameMovesRowsAndAddsToRowsTheNewNameHas) {
    SaveOk({Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 10, 1),
            Row("Home", Day(2026, 3, 2), "steam", "Steam", 20, 2),
            Row("Flat", Day(2026, 3, 1), "firefox", "Firefox", 5, 5)});
    // Renaming to the same name must neither double the rows by adding them to themselves nor
    // delete them as the old name's.
    ASSERT_TRUE(store.RenameProfile("Home", "Home").ok);
    EXPECT_EQ(AllRows(store, "Home").size(), 2u);
    // Both names have Firefox on 1 March, which merges to 10 + 5 and 1 + 5. Steam has no
    // counterpart under "Flat" and just moves.
    const AppTotalsResult renamed = store.RenameProfile("Home", "Flat");
    ASSERT_TRUE(renamed.ok) << renamed.message;
    EXPECT_TRUE(AllRows(store, "Home").empty());
    EXPECT_EQ(AllRows(store, "Flat"),
              (std::vector<AppDayRow>{Row("Flat", Day(2026, 3, 1), "firefox", "Firefox", 15, 6),
                                      Row("Flat", Day(2026, 3, 2), "steam", "Steam", 20, 2)}));
}

TEST_F(AppTotalsStoreTest, RemovedRowsStayAsideUntilTheProfileIsLoadedAgain) {
    const std::vector<AppDayRow> home = {Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 10, 1),
                                         Row("Home", Day(2026, 3, 2), "steam", "Steam", 20, 2)};
    SaveOk(home);
    SaveOk({Row("Work", Day(2026, 3, 1), "firefox", "Firefox", 1, 1)});
    // Starts as true so that the false expected below must have been written by the call.
    bool restored = true;
    ASSERT_TRUE(store.RestoreProfile("Home", restored).ok);
    EXPECT_FALSE(restored) << "nothing was set aside";

    const AppTotalsResult removed = store.RemoveProfile("Home");
    ASSERT_TRUE(removed.ok) << removed.message;
    // Removing a profile that has no rows counts as success.
    ASSERT_TRUE(store.RemoveProfile("Never saved").ok);
    EXPECT_TRUE(AllRows(store, "Home").empty());
    std::vector<AppTotal> totals;
    ASSERT_TRUE(store.Totals("Home", Day(2026, 1, 1), Day(2026, 12, 31), totals).ok);
    EXPECT_TRUE(totals.empty());
    EXPECT_EQ(AllRows(store, "Work").size(), 1u);

    // Set aside across a restart, as the file waits in the Trash.
    store.Close();
    // A new connection has only the file to go by, so the rows set aside must have been stored
    // there.
    OpenStore();
    ASSERT_TRUE(store.RestoreProfile("Home", restored).ok);
    EXPECT_TRUE(restored);
    EXPECT_EQ(AllRows(store, "Home"), home);
    // With nothing left aside this succeeds without restoring, and the rows now in place must not
    // be added a second time.
    ASSERT_TRUE(store.RestoreProfile("Home", restored).ok);
    EXPECT_FALSE(restored) << "a removal comes back once";
    EXPECT_EQ(AllRows(store, "Home"), home);
}

TEST_F(AppTotalsStoreTest, RemovedRowsNeverMixWithANewProfileOfTheSameName) {
    const std::vector<AppDayRow> old = {Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 10, 1)};
    const std::vector<AppDayRow> fresh = {Row("Home", Day(2026, 4, 1), "steam", "Steam", 7, 7)};
    SaveOk(old);
    ASSERT_TRUE(store.RemoveProfile("Home").ok);
    SaveOk(fresh);
    bool restored = true;
    // The name is in use again, so the call succeeds but restores nothing, and the new profile
    // keeps exactly its own rows.
    ASSERT_TRUE(store.RestoreProfile("Home", restored).ok);
    EXPECT_FALSE(restored);
    EXPECT_EQ(AllRows(store, "Home"), fresh);

    // Both removals wait aside; the latest comes back first, the older one after it is gone.
    ASSERT_TRUE(store.RemoveProfile("Home").ok);
    // The removal just above freed the name, so the restore can go ahead now; it must bring back
    // the April row without the older March one.
    ASSERT_TRUE(store.RestoreProfile("Home", restored).ok);
    EXPECT_TRUE(restored);
    EXPECT_EQ(AllRows(store, "Home"), fresh);
    ASSERT_TRUE(store.RemoveProfile("Home").ok);
    ASSERT_TRUE(store.RestoreProfile("Home", restored).ok);
    EXPECT_EQ(AllRows(store, "Home"), fresh);
}

// A valid database of the store with a few pages of rows.
std::string StoreFileWithRows(const TempDirectory& dir) {
    AppTotalsStore store;
    EXPECT_TRUE(store.Open(dir.Path()).ok);
    std::vector<AppDayRow> batch = LargeBatch();
    EXPECT_TRUE(store.Save(batch).ok);
    // Closing folds the log into the main file, so the bytes returned are the whole database. The
    // file itself also stays in `dir`.
    store.Close();
    return ReadBytes(dir.Prefix() + "apps.sqlite");
}

TEST(AppTotalsStoreDamageTest, DamagedFileIsSetAsideWithItsBytesAndAFreshOneStarts) {
    // `make` writes nothing itself; what it returns becomes the damaged file.
    struct Damage {
        const char* what;
        // A plain function pointer, which the lambdas convert to because they capture nothing.
        std::string (*make)(const TempDirectory&);
    };
    // A log left behind by the damaged file: it goes with it, bytes and all.
    const std::string staleLog = "stale log of the damaged file";
    const std::vector<Damage> damages = {
        {"not a database",
         [](const TempDirectory&) {
             return std::string("profile totals\n", 15) + std::string(5000, 'x');
         }},
        {"a page of the tree overwritten",
         [](const TempDirectory& dir) {
             std::string bytes = StoreFileWithRows(dir);
             // The overwritten page covers bytes 8192 to 12287; more than 12288 bytes means it
             // lies inside the file.
             EXPECT_GT(bytes.size(), 3 * 4096u);
             // The first page with SQLite's header stays intact, so the file still looks like a
             // database and the damage shows only when its contents are checked.
             bytes.replace(2 * 4096, 4096, std::string(4096, '\xa5'));
             return bytes;
         }},
        {"cut short",
         [](const TempDirectory& dir) {
             std::string bytes = StoreFileWithRows(dir);
             // Two pages are left, fewer than the header on the first page records.
             bytes.resize(2 * 4096);
             return bytes;
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        TempDirectory dir;
        // Has to run before the writes below: it may leave a valid store in `dir`, which the
        // damaged bytes then replace.
        const std::string damaged = damage.make(dir);
        const std::string path = dir.Prefix() + "apps.sqlite";
        WriteBytes(path, damaged);
        WriteBytes(path + "-wal", staleLog);

        AppTotalsStore store;
        const AppTotalsResult opened = store.Open(dir.Path());
        ASSERT_TRUE(opened.ok) << opened.message;
        EXPECT_NE(opened.message.find("damaged"), std::string::npos) << opened.message;
        std::vector<std::string> aside;
        for (const std::string& entry : Entries(dir.Path())) {
            // The companions share the prefix, so they are skipped here to count the set-aside
            // databases alone.
            if (entry.rfind("apps.sqlite.damaged-", 0) == 0 && !entry.ends_with("-wal") &&
                !entry.ends_with("-shm")) {
                aside.push_back(entry);
            }
        }
        ASSERT_EQ(aside.size(), 1u);
        // The message names the file, so a user can find the old data.
        EXPECT_NE(opened.message.find(aside[0]), std::string::npos) << opened.message;
        EXPECT_EQ(ReadBytes(dir.Prefix() + aside[0]), damaged);
        EXPECT_EQ(ReadBytes(dir.Prefix() + aside[0] + "-wal"), staleLog);
        EXPECT_EQ(Mode(path), 0600u);

        ASSERT_TRUE(store.Save(std::vector{Row("Home", Day(2026, 3, 1), "a", "A", 1, 2)}).ok);
        EXPECT_EQ(AllRows(store, "Home").size(), 1u);
        store.Close();
        // The fresh file is sound, so this open has nothing to report and must not set anything
        // aside again.
        const AppTotalsResult again = store.Open(dir.Path());
        EXPECT_TRUE(again.ok);
        EXPECT_EQ(again.message, "") << "the message is shown once";
        store.Close();
        for (const std::string& entry : Entries(dir.Path())) {
            // Only the fresh database and names starting with the set-aside one may remain; a
            // leftover log of the fresh file would fail here. `rfind` from position 0 is a test
            // for a prefix.
            EXPECT_TRUE(entry == "apps.sqlite" || entry.rfind(aside[0], 0) == 0) << entry;
        }
    }
}

TEST(AppTotalsStoreDamageTest, LaterSchemaAndLockedFilesAreLeftAsTheyAre) {
    TempDirectory dir;
    const std::string path = dir.Prefix() + "apps.sqlite";
    {
        // Its latest writes still in the log, which a close of the store must not fold in.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Closing the last connection would normally copy the log into the file and delete it;
        // this setting leaves both for the store to find.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        EXPECT_EQ(sqlite3_exec(db,
                               "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                               "CREATE TABLE later (x); PRAGMA user_version = 2",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string later = ReadBytes(path);
    const std::string laterLog = ReadBytes(path + "-wal");
    // Without content in the log, the comparison after the refused open would prove nothing.
    ASSERT_FALSE(laterLog.empty());
    AppTotalsStore store;
    const AppTotalsResult refused = store.Open(dir.Path());
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(store.IsOpen());
    EXPECT_NE(refused.message.find("later version"), std::string::npos) << refused.message;
    EXPECT_EQ(ReadBytes(path), later);
    EXPECT_EQ(ReadBytes(path + "-wal"), laterLog);
    // A later schema is no damage, so nothing may have been renamed either.
    for (const std::string& entry : Entries(dir.Path())) {
        EXPECT_EQ(entry.rfind("apps.sqlite.damaged", 0), std::string::npos) << entry;
    }
    // Clears the directory for the second half. Removing a name that is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(path + suffix);
    }

    // Held by another process: busy is no damage.
    StoreFileWithRows(dir);
    const std::string valid = ReadBytes(path);
    {
        OtherConnection other(path);
        // In WAL mode an exclusive transaction alone would still let others read; exclusive
        // locking mode keeps the store out altogether.
        ASSERT_EQ(other.Run("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE"), SQLITE_OK);
        const AppTotalsResult locked = store.Open(dir.Path());
        EXPECT_FALSE(locked.ok);
        EXPECT_NE(locked.message.find("locked"), std::string::npos) << locked.message;
        EXPECT_EQ(other.Run("ROLLBACK"), SQLITE_OK);
    }
    // Checked once the other connection is closed and its log is gone: no set-aside copy was made.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"apps.sqlite"});
    EXPECT_EQ(ReadBytes(path), valid);
    EXPECT_TRUE(store.Open(dir.Path()).ok);
}

// Every entry of `directory` with its size, a digest of its bytes, and its mode (a digest
// keeps a failure's message short).
struct Entry {
    std::size_t size = 0;
    // The hash need only agree within one run, as both snapshots compared come from the same
    // process.
    std::size_t digest = 0;
    unsigned mode = 0;
    bool operator==(const Entry&) const = default;
};
// Lets a failed comparison print entries readably. The mode is shown in octal, and the stream is
// set back to decimal for whatever follows.
std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    return out << entry.size << " bytes, digest " << entry.digest << ", mode " << std::oct
               << entry.mode << std::dec;
}
// Keyed by name, so a file added or removed makes two snapshots differ just as changed bytes or a
// changed mode do.
std::map<std::string, Entry> Snapshot(const std::string& directory) {
    std::map<std::string, Entry> entries;
    for (const std::string& name : Entries(directory)) {
        const std::string path = directory + "/" + name;
        const std::string bytes = ReadBytes(path);
        entries[name] = {bytes.size(), std::hash<std::string>{}(bytes), Mode(path)};
    }
    return entries;
}

TEST(AppTotalsStoreReadOnlyTest, ReadsWhatWasSavedWithOrWithoutAWriterAndChangesNothing) {
    TempDirectory temp;
    // The file is named to SQLite as a URI: characters that end or escape a URI's path stay
    // part of the folder's name.
    const std::string data = temp.Prefix() + "data ?mode=rwc#%41";
    const std::string path = data + "/apps.sqlite";
    const std::vector<AppDayRow> first = {
        Row("Home", Day(2026, 3, 1), "firefox", "Firefox", 1000, 100),
        Row("Home", Day(2026, 3, 2), "steam", "Steam", 5000, 10),
    };
    {
        // Closed at the end of this block, so that the first reader meets a database without any
        // writer.
        AppTotalsStore writer;
        ASSERT_TRUE(writer.Open(data).ok);
        ASSERT_TRUE(writer.Save(first).ok);
    }
    // A wider mode than the writer's own: a read must not narrow it as Open would.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto closed = Snapshot(data);
    ASSERT_EQ(closed.size(), 1u) << "the writer's close folds its log in and removes it";
    {
        AppTotalsStore reader;
        // Starts as the opposite of the expected value, so the call has to set it.
        bool missing = true;
        const AppTotalsResult opened = reader.OpenReadOnly(data, missing);
        ASSERT_TRUE(opened.ok) << opened.message;
        EXPECT_FALSE(missing);
        EXPECT_EQ(AllRows(reader, "Home"), first);
        // Taken while the reader is still open, since files it made and removed on closing would
        // escape the check after the block.
        EXPECT_EQ(Snapshot(data), closed) << "no log or index made while open";
        EXPECT_FALSE(reader.Save(first).ok);
    }
    EXPECT_EQ(Snapshot(data), closed);

    // A running writer's latest save is still in its log: the reader sees it, and neither the
    // file nor the log changes, nor is the log folded in when the reader closes.
    AppTotalsStore writer;
    ASSERT_TRUE(writer.Open(data).ok);
    const std::vector<AppDayRow> more = {Row("Home", Day(2026, 3, 2), "steam", "Steam", 1, 1)};
    ASSERT_TRUE(writer.Save(more).ok);
    // Recorded with the writer still open, because its close would fold the log in and leave
    // nothing to compare.
    const std::string file = ReadBytes(path);
    const std::string log = ReadBytes(path + "-wal");
    ASSERT_FALSE(log.empty());
    {
        AppTotalsStore reader;
        bool missing = true;
        ASSERT_TRUE(reader.OpenReadOnly(data, missing).ok);
        std::vector<AppTotal> totals;
        ASSERT_TRUE(reader.Totals("Home", Day(2026, 3, 1), Day(2026, 3, 31), totals).ok);
        // Steam is 5000 from the file plus 1 from the log, and 10 + 1: a reader that ignored the
        // log would return 5000 and 10.
        EXPECT_EQ(totals, (std::vector<AppTotal>{{"steam", "Steam", 5001, 11},
                                                 {"firefox", "Firefox", 1000, 100}}));
    }
    EXPECT_EQ(ReadBytes(path), file);
    EXPECT_EQ(ReadBytes(path + "-wal"), log);
    // For the index only the name is checked, not its bytes.
    EXPECT_EQ(Entries(data),
              (std::vector<std::string>{"apps.sqlite", "apps.sqlite-shm", "apps.sqlite-wal"}));
}

TEST(AppTotalsStoreReadOnlyTest, FilesThatCannotBeReadAreRefusedAndLeftAsTheyAre) {
    struct Case {
        const char* what;
        // Makes the files in `dir`, through SQLite or by hand.
        void (*make)(const TempDirectory& dir);
        // True where there is nothing to read yet, with no file or an empty one; false where
        // something is there but cannot be used.
        bool missing;
        const char* message; // a part of the failure's message
    };
    const std::vector<Case> cases = {
        {"no file, nor its folder", [](const TempDirectory&) {}, true, "does not exist"},
        {"an empty file",
         [](const TempDirectory& dir) { WriteBytes(dir.Prefix() + "apps.sqlite", ""); }, true,
         "holds none"},
        {"not a database",
         [](const TempDirectory& dir) {
             WriteBytes(dir.Prefix() + "apps.sqlite", std::string(5000, 'x'));
         },
         false, "is damaged"},
        {"a page of the tree overwritten",
         [](const TempDirectory& dir) {
             std::string bytes = StoreFileWithRows(dir);
             // The same damage as in the test of `Open`, but a reader may only report it and not
             // set the file aside.
             bytes.replace(2 * 4096, 4096, std::string(4096, '\xa5'));
             WriteBytes(dir.Prefix() + "apps.sqlite", bytes);
         },
         false, "is damaged"},
        {"a later schema",
         [](const TempDirectory& dir) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open((dir.Prefix() + "apps.sqlite").c_str(), &db), SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE later (x); PRAGMA user_version = 2", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         },
         false, "later version of Ratewick (schema 2)"},
        {"a log without its index",
         [](const TempDirectory& dir) {
             StoreFileWithRows(dir);
             // The store above has closed and taken its own log away, so this one stands without
             // the "-shm" file that would index it.
             WriteBytes(dir.Prefix() + "apps.sqlite-wal", "a log left by a writer that died");
         },
         false, "its log has no index"},
        {"a link",
         [](const TempDirectory& dir) {
             StoreFileWithRows(dir);
             // The target is a valid database in the same directory, so the refusal can only come
             // from the name being a link.
             fs::rename(dir.Prefix() + "apps.sqlite", dir.Prefix() + "real.sqlite");
             fs::create_symlink("real.sqlite", dir.Prefix() + "apps.sqlite");
         },
         false, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        c.make(dir);
        const auto before = Snapshot(dir.Path());
        // The data directory itself is not made either.
        const std::string data = c.make == cases[0].make ? dir.Prefix() + "data" : dir.Path();
        AppTotalsStore reader;
        // Set to the wrong answer beforehand, so a call that leaves it untouched fails below.
        bool missing = !c.missing;
        const AppTotalsResult opened = reader.OpenReadOnly(data, missing);
        EXPECT_FALSE(opened.ok);
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_EQ(missing, c.missing);
        EXPECT_NE(opened.message.find(c.message), std::string::npos) << opened.message;
        // The failure has to fit on one line.
        EXPECT_EQ(opened.message.find('\n'), std::string::npos) << opened.message;
        // Compares the parent directory, so a data folder made by the first case would show up as
        // a new entry.
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
}

} // namespace
