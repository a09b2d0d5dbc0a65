// The per-network day totals: the split between two saves, the store in a temporary data
// directory, and the keeper's saves, a failed one kept for the next and shown once.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "nettotals/NetworkDayCounts.h"
#include "nettotals/NetworkTotalsKeeper.h"
#include "nettotals/NetworkTotalsStore.h"
#include "storage/ProfileStore.h"
#include "tests/storage/TempDirectory.h"

// Reaches the store's connection, to cap its pages (SQLite then reports a full disk).
struct NetworkTotalsStoreTestAccess {
    // Casts away const because `Store()` on the keeper and the helpers here may hand over a const
    // store. The store keeps owning the handle, so a test must not close it or use it after
    // `Close`.
    static sqlite3* Connection(const NetworkTotalsStore& store) {
        return const_cast<NetworkTotalsStore&>(store).connection.get();
    }
};

namespace {

constexpr CalendarDay kMarch1{2026, 3, 1};
constexpr CalendarDay kMarch2{2026, 3, 2};

// The range is wide enough for each day the tests use, and the rows stay in the order the store
// returns, which the comparisons rely on.
std::vector<NetworkDayRow> AllRows(const NetworkTotalsStore& store) {
    std::vector<NetworkDayRow> rows;
    const NetworkTotalsResult read = store.Rows({0, 1, 1}, {9999, 12, 31}, rows);
    EXPECT_TRUE(read.ok) << read.message;
    return rows;
}

// Masking with 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a plain
// private file compares equal to 0600. When `stat` fails the zeroed struct gives 0.
unsigned Mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(NetworkDayCountsTest, CountsByNetworkAndDayAndKeepsTheOldNetworkAfterASwitch) {
    NetworkDayCounts counts;
    counts.SetNetworks({{3, "nm/home", "Home"}, {4, "gateway/usb0/02:00:00:00:00:01", ""}});
    counts.Count(3, 100, true, kMarch1);
    counts.Count(3, 10, false, kMarch1);
    counts.Count(4, 7, true, kMarch1);
    counts.Count(1, 999, true, kMarch1); // loopback: on no network
    // Counted before the switch, so these 5 bytes must stay with Home although interface 3 belongs
    // to the hotspot by the time `Take` runs.
    counts.Count(3, 5, true, kMarch2);
    // wlan0 (3) joins the hotspot; Home keeps what it got, and comes back under its old slot.
    counts.SetNetworks({{3, "nm/hotspot", "Phone"}});
    counts.Count(3, 40, true, kMarch2);
    counts.Count(4, 1000, true, kMarch2);                                // usb0 has no network now
    std::vector<NetworkDayRow> rows{{kMarch2, "nm/home", "Home", 1, 1}}; // a failed save's
    // `Take` merges into the rows it is given: the held row for March 2 grows from 1/1 to 6/1 in
    // its place, and the other cells are appended after it. The 999 and 1000 bytes counted on no
    // network appear nowhere.
    counts.Take(rows);
    EXPECT_EQ(rows, (std::vector<NetworkDayRow>{
                        {kMarch2, "nm/home", "Home", 6, 1},
                        {kMarch1, "nm/home", "Home", 100, 10},
                        {kMarch1, "gateway/usb0/02:00:00:00:00:01", "", 7, 0},
                        {kMarch2, "nm/hotspot", "Phone", 40, 0},
                    }));
    rows.clear();
    // The first `Take` emptied the cells, so a second one adds nothing. That is what keeps bytes
    // from being saved twice.
    counts.Take(rows);
    EXPECT_TRUE(rows.empty());

    // Past the fixed cells, bytes are tallied as lost rather than allocated for.
    for (std::size_t i = 0; i <= NetworkDayCounts::kMaxCells; ++i) {
        // Each day needs a cell of its own and the loop runs kMaxCells + 1 times, so exactly the
        // last byte finds no cell. The count of 1 also shows that bytes on no network are not
        // tallied as overflow.
        counts.Count(3, 1, true, CalendarDay{2026, 1, 1}.PlusDays(static_cast<std::int64_t>(i)));
    }
    EXPECT_EQ(counts.Overflowed(), 1u);
    counts.Take(rows);
    EXPECT_EQ(rows.size(), NetworkDayCounts::kMaxCells);
}

TEST(NetworkTotalsStoreTest, RowsAndTotalsComeBackFromAPrivateWalFile) {
    TempDirectory dir;
    const std::string data = dir.Prefix() + "ratewick"; // missing: Open makes it
    {
        NetworkTotalsStore store;
        const NetworkTotalsResult opened = store.Open(data);
        ASSERT_TRUE(opened.ok) << opened.message;
        // The two March 2 rows for Home share day and id, so they add up to 3001/301. The row with
        // zero in both directions must leave no row behind.
        ASSERT_TRUE(store
                        .Save(std::vector<NetworkDayRow>{
                            {kMarch1, "nm/home", "Home", 1000, 100},
                            {kMarch1, "nm/hotspot", "Phone", 5000, 10},
                            {kMarch2, "nm/home", "Home Wi-Fi", 3000, 300},
                            {kMarch2, "nm/home", "Home Wi-Fi", 1, 1},
                            {kMarch2, "gateway/eth0/02:00:00:00:00:01", "Network 1", 0, 0},
                        })
                        .ok);
        EXPECT_EQ(Mode(data + "/networks.sqlite"), 0600u);
        // Checked while the store is still open, because SQLite normally removes the -wal file
        // when the last connection closes.
        EXPECT_EQ(Mode(data + "/networks.sqlite-wal"), 0600u);
    }
    NetworkTotalsStore reader;
    bool missing = true;
    const NetworkTotalsResult opened = reader.OpenReadOnly(data, missing);
    ASSERT_TRUE(opened.ok) << opened.message;
    EXPECT_EQ(AllRows(reader), (std::vector<NetworkDayRow>{
                                   {kMarch1, "nm/home", "Home", 1000, 100},
                                   {kMarch1, "nm/hotspot", "Phone", 5000, 10},
                                   {kMarch2, "nm/home", "Home Wi-Fi", 3001, 301},
                               }));
    std::vector<NetworkTotal> totals;
    ASSERT_TRUE(reader.Totals(kMarch1, kMarch2, totals).ok);
    // The total takes the latest name, Home Wi-Fi, though the March 1 row still says Home. Its
    // sums are 1000 + 3001 and 100 + 301, and the hotspot comes first with 5010 bytes against
    // 4402.
    EXPECT_EQ(totals, (std::vector<NetworkTotal>{{"nm/hotspot", "Phone", 5000, 10},
                                                 {"nm/home", "Home Wi-Fi", 4001, 401}}));
}

TEST(NetworkTotalsStoreTest, DamagedFileIsSetAsideAndLaterSchemaIsRefused) {
    TempDirectory dir;
    const std::string path = dir.Prefix() + "networks.sqlite";
    // These bytes lack the SQLite header, so the file cannot be read as a database. Open still
    // succeeds and reports the damage in its message, which is why `ok` and `message` are checked
    // separately.
    std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
    NetworkTotalsStore store;
    NetworkTotalsResult opened = store.Open(dir.Path());
    ASSERT_TRUE(opened.ok) << opened.message;
    EXPECT_NE(opened.message.find("damaged"), std::string::npos) << opened.message;
    ASSERT_TRUE(store.Save(std::vector<NetworkDayRow>{{kMarch1, "nm/a", "A", 1, 2}}).ok);

    // SQLite keeps user_version in the database file, so the number outlives `Close` and the next
    // `Open` meets it.
    sqlite3_exec(NetworkTotalsStoreTestAccess::Connection(store), "PRAGMA user_version = 2",
                 nullptr, nullptr, nullptr);
    store.Close();
    opened = store.Open(dir.Path());
    EXPECT_FALSE(opened.ok);
    EXPECT_NE(opened.message.find("later version"), std::string::npos) << opened.message;
}

TEST(NetworkTotalsKeeperTest, FailedSaveKeepsTheBatchForTheNextAndIsShownOnce) {
    TempDirectory dir;
    ProfileStore profiles;
    NetworkTotalsKeeper keeper(profiles);
    ASSERT_EQ(keeper.Open(dir.Path()), "");
    keeper.SetNetworks({{3, "nm/home", "Home"}});
    // Read once and reused, so that counts and expected rows agree even when the test runs across
    // midnight.
    const std::optional<CalendarDay> today = CalendarDay::Today();
    ASSERT_TRUE(today);
    // Nothing counted, nothing made; the first rows make the file.
    EXPECT_TRUE(keeper.Save().ok);
    EXPECT_FALSE(std::filesystem::exists(dir.Prefix() + "networks.sqlite"));
    keeper.Sink().Count(3, 1000, true, *today);
    ASSERT_TRUE(keeper.Save().ok);
    EXPECT_EQ(Mode(dir.Prefix() + "networks.sqlite"), 0600u);

    // The busy database of another process: the save is refused as a whole.
    sqlite3* other = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(keeper.Store().Path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without writing anything. A second connection
    // in this process blocks the keeper just as another process would.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    keeper.Sink().Count(3, 100, true, *today);
    NetworkTotalsKeeper::Outcome first = keeper.Save();
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.show, first.why);
    EXPECT_FALSE(first.why.empty());
    keeper.Sink().Count(3, 20, false, *today);
    NetworkTotalsKeeper::Outcome second = keeper.Save();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.show, "") << "a failure is shown once per run";
    // Both failed saves end up in one row, 100 received from the first and 20 sent from the
    // second, so the batch grows by merging and not by one row per attempt.
    EXPECT_EQ(keeper.Batch(), (std::vector<NetworkDayRow>{{*today, "nm/home", "Home", 100, 20}}));

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(other);
    EXPECT_TRUE(keeper.Save().ok);
    EXPECT_TRUE(keeper.Batch().empty());
    EXPECT_TRUE(keeper.Save().ok);
    // 1000 from the first save plus the held 100, and the held 20: nothing was lost in the
    // failures, and the extra empty save added nothing twice.
    EXPECT_EQ(AllRows(keeper.Store()),
              (std::vector<NetworkDayRow>{{*today, "nm/home", "Home", 1100, 20}}));
}

TEST(NetworkTotalsKeeperTest, AStoreOfALaterVersionIsLeftAloneAndNothingIsHeldForIt) {
    TempDirectory dir;
    {
        // The inner scope closes this store before the keeper opens the same directory.
        NetworkTotalsStore store;
        ASSERT_TRUE(store.Open(dir.Path()).ok);
        sqlite3_exec(NetworkTotalsStoreTestAccess::Connection(store), "PRAGMA user_version = 9",
                     nullptr, nullptr, nullptr);
    }
    ProfileStore profiles;
    NetworkTotalsKeeper keeper(profiles);
    EXPECT_NE(keeper.Open(dir.Path()).find("later version"), std::string::npos);
    keeper.SetNetworks({{3, "nm/home", "Home"}});
    keeper.Sink().Count(3, 100, true, kMarch1);
    // With no store open, `Save` succeeds and drops the counted bytes. Holding them would grow a
    // batch that this run could never write.
    EXPECT_TRUE(keeper.Save().ok);
    EXPECT_TRUE(keeper.Batch().empty());
    EXPECT_FALSE(keeper.Store().IsOpen());
}

} // namespace
