// The traffic by application in the windows: the Applications window's rows, order and sums,
// names from a desktop entry in a private XDG data directory, and the History window's
// breakdown of a month, a day and a plan period, each adding up to the profile's own figure.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apptotals/AppTotalsSource.h"
#include "storage/DayClock.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/storage/TestClock.h"
#include "tests/ui/ClippedTexts.h"
#include "ui/AppsWindow.h"
#include "ui/CHistoryDlg.h"
#include "ui/DesktopApps.h"

namespace {

// A desktop entry for "org.example.Browser" (and none for the other ids), in data directories
// of the test's own, set before GIO first reads them (it keeps them for the process).
class PrivateDataDirs : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(dirs.isValid());
        QDir(dirs.path()).mkpath(QStringLiteral("system/applications"));
        QDir(dirs.path()).mkpath(QStringLiteral("home"));
        QFile entry(dirs.path() +
                    QStringLiteral("/system/applications/org.example.Browser.desktop"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Example Browser\n"
                    "Exec=/bin/true\nIcon=" +
                    (dirs.path() + QStringLiteral("/browser.png")).toUtf8() + "\n");
        entry.close();
        QImage icon(16, 16, QImage::Format_ARGB32);
        icon.fill(Qt::red);
        ASSERT_TRUE(icon.save(dirs.path() + QStringLiteral("/browser.png")));
        setenv("XDG_DATA_DIRS", (dirs.path() + QStringLiteral("/system")).toUtf8().constData(), 1);
        setenv("XDG_DATA_HOME", (dirs.path() + QStringLiteral("/home")).toUtf8().constData(), 1);
    }

  private:
    QTemporaryDir dirs;
};
const auto* const kDataDirs = ::testing::AddGlobalTestEnvironment(new PrivateDataDirs);

std::time_t FixedNoon() {
    return TestClock::LocalNoon(2026, 12, 20);
}
constexpr CalendarDay kToday{2026, 12, 20};

// "Home": 2 GB down and 0.5 GB up on each of the 14th to the 19th of December 2026, 1 GB down
// today (the 20th), 4 GB up on the 3rd; its plan's period started on the 14th.
Profile MakeProfile() {
    Profile profile;
    profile.name = "Home";
    YearHistory year;
    year.year = 2026;
    for (int day = 14; day <= 19; ++day) {
        year.cells[11][std::size_t(day - 1)] = {2e9, 0.5e9};
    }
    year.cells[11][19].down = 1e9;
    year.cells[11][2].up = 4e9;
    profile.years.push_back(year);
    DataPlan plan;
    plan.startDay = 14;
    plan.limitBytes = 50000000000ULL;
    profile.plan = plan;
    return profile;
}

// Stored and unsaved rows alike, as the real source hands them out (increments).
class FakeSource final : public AppTotalsSource {
  public:
    std::vector<AppDayRow> rows{
        {"Home", {2026, 12, 3}, "steam", "Steam", 0, 3000000000},
        {"Home", {2026, 12, 15}, "org.example.Browser", "browser", 3000000000, 0},
        {"Home", kToday, "org.example.Browser", "browser", 400000000, 0},
        {"Home", kToday, "org.example.Browser", "browser", 100000000, 0},
        {"Home", {2026, 12, 16}, "steam", "Steam", 5000000000, 0},
        {"Home", kToday, "cups.service", "cups.service", 100, 0},
        {"Home", {2026, 12, 16}, "unattributed", "Unattributed", 7, 0},
    };
    std::vector<PassRate> rates{{"org.example.Browser", "browser", 2000, 100}};

    bool DayRows(const std::string& profile, CalendarDay first, CalendarDay last,
                 std::vector<AppDayRow>& out) override {
        out.clear();
        for (const AppDayRow& row : rows) {
            if (row.profile == profile && first <= row.day && row.day <= last) {
                out.push_back(row);
            }
        }
        return true;
    }
    std::vector<PassRate> PassRates() override { return rates; }
};

class AppsViews : public ::testing::Test {
  protected:
    void SetUp() override {
        DayClock::SetForTesting(&FixedNoon);
        store.profiles.push_back(MakeProfile());
    }
    void TearDown() override { DayClock::SetForTesting(nullptr); }

    ProfileStore store;
    FakeSource source;
};

TEST_F(AppsViews, ApplicationsWindowRowsAddUpToTheProfile) {
    AppsWindow window(store, &source);
    window.ShowProfile("Home");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The period (14th to today) counted 13 GB down and 3 GB up, today 1 GB down.
    const std::vector<AppsWindow::Row>& rows = window.Rows();
    std::vector<std::string> order;
    std::uint64_t period = 0;
    std::uint64_t today = 0;
    for (const AppsWindow::Row& row : rows) {
        order.push_back(row.app);
        period += row.period;
        today += row.today;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"unattributed", "steam", "org.example.Browser",
                                               "cups.service"}));
    EXPECT_EQ(period, 16000000000u);
    EXPECT_EQ(today, 1000000000u);
    EXPECT_EQ(rows[0].period, 16000000000u - 8500000000u - 100u)
        << "the stored unattributed row gives way to the exact rest";
    EXPECT_EQ(rows[2].today, 500000000u);
    EXPECT_EQ(rows[2].rateDown, 2000u);
    EXPECT_EQ(rows[2].rateUp, 100u);

    // Names: the desktop entry's, else the one saved; the entry's icon.
    EXPECT_EQ(rows[2].name, QStringLiteral("Example Browser"));
    EXPECT_EQ(rows[1].name, QStringLiteral("Steam"));
    EXPECT_EQ(rows[3].name, QStringLiteral("cups.service"));
    QTableWidget* list = window.List();
    EXPECT_FALSE(list->item(2, 0)->icon().isNull());
    EXPECT_EQ(list->item(2, 0)->text(), QStringLiteral("Example Browser"));
    EXPECT_EQ(list->item(2, 1)->text(), QStringLiteral("2.00 kB/s"));
    EXPECT_EQ(list->item(1, 4)->text(), QStringLiteral("5.00 GB"));
    EXPECT_EQ(list->horizontalHeaderItem(4)->text(), QStringLiteral("Plan period"));
    EXPECT_EQ(list->accessibleName(), QStringLiteral("Applications"));
    auto* selector = window.findChild<QComboBox*>(QStringLiteral("profileSelector"));
    ASSERT_NE(selector, nullptr);
    bool labelled = false;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        labelled = labelled || label->buddy() == selector;
    }
    EXPECT_TRUE(labelled);

    // A pass refreshes the rates and keeps the selection on its application.
    list->selectRow(2);
    source.rates = {{"steam", "Steam", 9000, 0}};
    window.OnRatePass();
    EXPECT_EQ(window.Rows()[2].rateDown, 0u);
    EXPECT_EQ(window.Rows()[1].rateDown, 9000u);
    EXPECT_EQ(list->currentRow(), 2);
}

TEST_F(AppsViews, WithoutKeptTotalsEverythingIsUnattributedAndSaidSo) {
    AppsWindow window(store, nullptr);
    window.ShowProfile("Home");
    ASSERT_EQ(window.Rows().size(), 1u);
    EXPECT_EQ(window.Rows()[0].app, "unattributed");
    EXPECT_EQ(window.Rows()[0].period, 16000000000u);
    EXPECT_TRUE(window.PeriodLabel()->text().contains(QStringLiteral("no application totals")));
}

TEST(DesktopApps, IdsWithoutAnEntryKeepTheirSavedName) {
    DesktopApps apps;
    EXPECT_EQ(apps.Of("org.example.Browser", "browser").name, QStringLiteral("Example Browser"));
    EXPECT_EQ(apps.Of("org.example.Missing", "").name, QStringLiteral("org.example.Missing"));
    EXPECT_EQ(apps.Of("user:bob", "bob").name, QStringLiteral("bob"));
}

// The History window's breakdown: its Total row equals the day list's figure for the month,
// for a chosen day and for the plan period (in the selected unit, MB).
TEST_F(AppsViews, HistoryBreakdownSumsEqualTheDayList) {
    CHistoryDlg dialog;
    dialog.profiles = &store;
    dialog.appTotals = &source;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTableWidget* days = dialog.findChild<QTableWidget*>(QStringLiteral("1038"));
    ASSERT_NE(days, nullptr);
    const auto lastRow = [](QTableWidget* table) { return table->rowCount() - 1; };
    const auto figure = [](QTableWidget* table, int row) {
        return table->item(row, 1)->text() + u'/' + table->item(row, 2)->text() + u'/' +
               table->item(row, 3)->text();
    };
    QTableWidget* apps = dialog.AppList();
    EXPECT_FALSE(apps->isVisible());

    dialog.ShowBreakdown(CHistoryDlg::Breakdown::Month);
    ASSERT_TRUE(apps->isVisible());
    EXPECT_EQ(figure(apps, lastRow(apps)), figure(days, lastRow(days)));
    EXPECT_EQ(figure(days, lastRow(days)), QStringLiteral("13000.00/7000.00/20000.00"));
    // The month's applications: Unattributed is the rest of the month, 3rd included.
    std::map<QString, QString> byName;
    for (int row = 0; row < lastRow(apps); ++row) {
        byName[apps->item(row, 0)->text()] = figure(apps, row);
    }
    EXPECT_EQ(byName[QStringLiteral("Steam")], QStringLiteral("5000.00/3000.00/8000.00"));
    EXPECT_EQ(byName[QStringLiteral("Unattributed")], QStringLiteral("4500.00/4000.00/8500.00"));

    // Today's row (the 20th) chosen: that day alone.
    int todayRow = -1;
    for (int row = 0; row < days->rowCount(); ++row) {
        if (days->item(row, 0) != nullptr && days->item(row, 0)->text() == QStringLiteral("20")) {
            todayRow = row;
        }
    }
    ASSERT_GE(todayRow, 0);
    days->selectRow(todayRow);
    EXPECT_TRUE(dialog.AppListTitle()->text().startsWith(QStringLiteral("2026-12-20")));
    EXPECT_EQ(figure(apps, lastRow(apps)), figure(days, todayRow));

    // The plan period (14th to today): 13 GB down, 3 GB up, as the plan line counts it.
    dialog.ShowBreakdown(CHistoryDlg::Breakdown::PlanPeriod);
    EXPECT_EQ(figure(apps, lastRow(apps)), QStringLiteral("13000.00/3000.00/16000.00"));
    EXPECT_LE(apps->geometry().bottom(), dialog.height() - 1);
    EXPECT_EQ(ClippedTexts(dialog), "");
}

} // namespace
