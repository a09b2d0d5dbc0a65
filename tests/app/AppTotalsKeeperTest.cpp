// The per-application totals kept beside the profiles' saves: a failed save keeps its rows and
// is told once, and a change of the profile list never renames rows counted by position.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/AppTotalsKeeper.h"
#include "apps/FlowAttribution.h"
#include "apps/FlowResolver.h"
#include "apptotals/AppBreakdown.h"
#include "storage/ProfileStore.h"

namespace {

// Every flow belongs to the application "alpha".
class AlphaResolver final : public FlowResolver {
  public:
    AppIdentifier::Identity Resolve(const FlowKey&) override {
        return {AppIdentifier::Kind::Application, "alpha", "Alpha"};
    }
};

FlowKey Flow(std::uint16_t localPort) {
    FlowKey key;
    key.localAddress = {192, 0, 2, 2};
    key.remoteAddress = {198, 51, 100, 1};
    key.localPort = localPort;
    key.remotePort = 53;
    key.protocol = 17;
    key.hasPorts = true;
    return key;
}

constexpr CalendarDay kDay{2026, 3, 2};

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/ratewick-keeper-XXXXXX";
        path = ::mkdtemp(name) != nullptr ? name : "";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    const std::string& Path() const { return path; }
};

struct KeeperTest : ::testing::Test {
    TempDir dir;
    ProfileStore profiles;
    FlowAttribution attribution{std::make_unique<AlphaResolver>()};
    AppTotalsKeeper keeper{profiles, &attribution};

    void SetUp() override {
        profiles.Edit([](std::vector<Profile>& list) {
            for (const char* name : {"Home", "Work", "Spare"}) {
                Profile profile;
                profile.name = name;
                list.push_back(profile);
            }
        });
        const std::vector<std::string> loaded;
        ASSERT_EQ(keeper.Open(dir.Path(), loaded), "");
    }

    // As the capture counts: under the profile lock, the lookup answered before a save.
    void Count(std::size_t profile, std::uint32_t bytes, std::uint16_t port = 4000) {
        profiles.Read([&](const std::vector<Profile>&) {
            attribution.Count(profile, Flow(port), bytes, true, kDay);
        });
        ASSERT_TRUE(attribution.WaitForLookups(5000));
    }

    std::uint64_t Stored(const std::string& profile) {
        std::vector<AppDayRow> rows;
        EXPECT_TRUE(keeper.Store().Rows(profile, kDay, kDay, rows).ok);
        std::uint64_t total = 0;
        for (const AppDayRow& row : rows) {
            EXPECT_EQ(row.app, "alpha");
            total += row.download;
        }
        return total;
    }
};

TEST_F(KeeperTest, FailedSaveKeepsItsRowsAndIsShownOnce) {
    // Another writer holding the database makes every save fail until it lets go.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.Path() + "/apps.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    Count(0, 1000);
    const AppTotalsKeeper::Outcome first = keeper.Save();
    EXPECT_FALSE(first.ok);
    EXPECT_FALSE(first.show.empty());
    Count(0, 500);
    const AppTotalsKeeper::Outcome second = keeper.Save();
    EXPECT_FALSE(second.ok);
    EXPECT_TRUE(second.show.empty()) << "a failed save is shown once per run";
    EXPECT_FALSE(second.why.empty());

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(keeper.Save().ok);
    EXPECT_EQ(Stored("Home"), 1500u);
    // Saved once: the next save adds nothing more.
    EXPECT_TRUE(keeper.Save().ok);
    EXPECT_EQ(Stored("Home"), 1500u);
}

TEST_F(KeeperTest, RemovedProfileNeverLendsItsRowsToTheNextOne) {
    Count(1, 100, 4001); // Work
    Count(2, 7, 4002);   // Spare
    std::string error;
    ASSERT_TRUE(profiles.RemoveProfile("Work", {}, error, [this](const std::vector<Profile>& list) {
        std::vector<std::string> names;
        for (const Profile& profile : list) {
            names.push_back(profile.name);
        }
        keeper.TakeCounts(names);
    })) << error;
    ASSERT_TRUE(keeper.Save().ok);
    ASSERT_TRUE(keeper.RemoveProfile("Work").ok);
    Count(1, 50, 4002); // Spare, at Work's old position now
    ASSERT_TRUE(keeper.Save().ok);

    EXPECT_EQ(Stored("Spare"), 57u);
    EXPECT_EQ(Stored("Work"), 0u) << "its rows went aside with its file";
    bool restored = false;
    AppTotalsStore reopened;
    ASSERT_TRUE(reopened.Open(dir.Path()).ok);
    ASSERT_TRUE(reopened.RestoreProfile("Work", restored).ok);
    EXPECT_TRUE(restored);
}

// What the windows read: stored rows, rows a failed save kept and rows not yet prepared add up
// to one total per application, of the profile asked for only; the profile's own figure then
// gives Unattributed exactly what the named applications leave.
TEST_F(KeeperTest, DayRowsAddStoredAndUnsaved) {
    Count(0, 1000);
    ASSERT_TRUE(keeper.Save().ok);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.Path() + "/apps.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Count(0, 300);
    EXPECT_FALSE(keeper.Save().ok);
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    Count(0, 50);
    Count(1, 9, 4001);
    Count(0, 1); // applies the answers of the flows above

    std::vector<AppDayRow> rows;
    ASSERT_TRUE(keeper.DayRows("Home", kDay, kDay, rows));
    // The profile counted 1351 and 40 more no application was named for.
    const std::vector<AppTotal> totals = AppBreakdown::Of(rows, 1391, 0);
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0], (AppTotal{"alpha", "Alpha", 1351, 0}));
    EXPECT_EQ(totals[1], (AppTotal{"unattributed", "Unattributed", 40, 0}));
    ASSERT_TRUE(keeper.DayRows("Home", kDay.PlusDays(1), kDay.PlusDays(9), rows));
    EXPECT_TRUE(rows.empty());
    ASSERT_TRUE(keeper.DayRows("Work", kDay, kDay, rows));
    EXPECT_EQ(AppBreakdown::Sum(rows), (std::vector<AppTotal>{{"alpha", "Alpha", 9, 0}}));
}

// The rates' figure: the selected profile's bytes per application since the last pass, and
// nothing of the other profiles.
TEST_F(KeeperTest, PassRatesAreTheSelectedProfilesBytesOfOnePass) {
    attribution.SetRateProfile(1);
    Count(1, 500, 4001);
    Count(0, 70, 4002);
    keeper.TakePass();
    const std::vector<AppTotalsSource::PassRate> first = keeper.PassRates();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].app, "alpha");
    EXPECT_EQ(first[0].download, 500u);
    keeper.TakePass();
    EXPECT_TRUE(keeper.PassRates().empty()) << "a pass without traffic names nothing";
}

} // namespace
