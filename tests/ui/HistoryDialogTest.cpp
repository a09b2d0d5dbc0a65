/*
 * Drives a real CHistoryDlg from an in-memory ProfileStore and checks what its four selectors and
 * its day list show. A test builds profiles with MakeProfile, opens the dialog through the shared
 * fixture, imitates choices with Choose or ChooseAt, and compares widget contents flattened to
 * strings by Entries, Selected and Rows. The store has to be filled before the dialog is shown,
 * since showing is what fills the controls; later changes appear after hiding and showing again,
 * or after a refill. The parameterised fixtures reuse the same setup for units, late days and
 * closing keys.
 */
#include <QComboBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/ui/ClippedTexts.h"
#include "ui/CHistoryDlg.h"
#include "ui/DialogBuilder.h"

namespace {

// Passed to DialogBuilder::Control to find the live widgets, so each value has to match the id its
// control was built with.
enum Id { kProfile = 1036, kSize = 1042, kMonth = 1041, kYear = 1040, kDays = 1038 };

struct Traffic {
    int year;
    int month; // index 0..11
    int day;   // index 0..30
    // Both amounts are in bytes; the dialog scales them to the chosen unit.
    double down;
    double up;
};

// Entries of one year share a YearHistory, created at that year's first appearance, so years keep
// the order of the input. Entries for the same day add up. For example 2006, 2005, 2005 gives two
// years, with 2006 first.
Profile MakeProfile(const std::string& name, const std::vector<Traffic>& traffic) {
    Profile profile;
    profile.name = name;
    for (const Traffic& t : traffic) {
        YearHistory* year = nullptr;
        for (YearHistory& candidate : profile.years) {
            if (candidate.year == t.year) {
                year = &candidate;
            }
        }
        if (year == nullptr) {
            profile.years.push_back(YearHistory{});
            // Taken after the push_back, which may move the vector's elements. The pointer is
            // looked up anew for each entry for the same reason.
            year = &profile.years.back();
            year->year = t.year;
        }
        year->cells[std::size_t(t.month)][std::size_t(t.day)].down += t.down;
        year->cells[std::size_t(t.month)][std::size_t(t.day)].up += t.up;
    }
    return profile;
}

QStringList Entries(const QComboBox& combo) {
    QStringList entries;
    for (int i = 0; i < combo.count(); ++i) {
        entries.append(combo.itemText(i));
    }
    return entries;
}

QString Selected(const QComboBox& combo) {
    return combo.currentIndex() < 0 ? QString() : combo.itemText(combo.currentIndex());
}

// Rows of the day list as "c0|c1|c2|c3".
QStringList Rows(const QTableWidget& list) {
    QStringList rows;
    for (int row = 0; row < list.rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < list.columnCount(); ++column) {
            const QTableWidgetItem* item = list.item(row, column);
            // A cell without an item and one with empty text both become empty, so the spacer row
            // reads "|||" either way.
            cells.append(item == nullptr ? QString() : item->text());
        }
        rows.append(cells.join(QLatin1Char('|')));
    }
    return rows;
}

class HistoryWindow : public ::testing::Test {
  protected:
    // Opens the window the way the main window does, without a blocking modal run.
    void Open() {
        // Set before show(), because the dialog reads the store while it is being shown.
        dialog.profiles = &store;
        dialog.show();
    }
    QComboBox& Combo(int id) { return *DialogBuilder::Control<QComboBox>(dialog, id); }
    QTableWidget& DayList() { return *DialogBuilder::Control<QTableWidget>(dialog, kDays); }
    // A user's choice of an entry: selects it and sends the selection-change notification.
    void Choose(int id, const QString& text) {
        QComboBox& combo = Combo(id);
        // With duplicate names this finds the first one; ChooseAt exists to reach the others.
        const int index = combo.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // A failed ASSERT leaves this helper only; the calling test carries on with the old
        // selection.
        ASSERT_GE(index, 0) << text.toStdString();
        combo.setCurrentIndex(index);
        // Qt emits activated for user interaction, not for setCurrentIndex, so without this line
        // the dialog would not hear of the choice.
        emit combo.activated(index);
    }
    void ChooseAt(int id, int index) {
        Combo(id).setCurrentIndex(index);
        emit Combo(id).activated(index);
    }

    // Declared before the dialog so that it is destroyed after it: the dialog holds a pointer to
    // this store.
    ProfileStore store;
    CHistoryDlg dialog;
};

TEST_F(HistoryWindow, OpeningSelectsFirstProfileMegabytesLastStoredYearAndLatestMonth) {
    // Years are kept in order of first use, not sorted: 2006 was stored before 2005.
    store.profiles.push_back(MakeProfile(
        "Default", {{2006, 0, 0, 1e6, 0}, {2005, 2, 4, 2e6, 1e6}, {2005, 7, 9, 3e6, 0}}));
    // Its year and month differ from those of "Default", so data taken from the wrong profile
    // would show up in the checks below.
    store.profiles.push_back(MakeProfile("Home", {{2004, 1, 1, 5, 5}}));
    Open();

    EXPECT_EQ(Entries(Combo(kProfile)), QStringList({"Default", "Home"}));
    EXPECT_EQ(Selected(Combo(kProfile)), "Default");
    EXPECT_EQ(Entries(Combo(kSize)),
              QStringList({"Bytes (B)", "Kilobytes (KB)", "Megabytes (MB)", "Gigabytes (GB)"}));
    EXPECT_EQ(Selected(Combo(kSize)), "Megabytes (MB)");
    EXPECT_EQ(Entries(Combo(kYear)), QStringList({"2006", "2005"}));
    EXPECT_EQ(Selected(Combo(kYear)), "2005");
    EXPECT_EQ(Entries(Combo(kMonth)), QStringList({"March", "August"}));
    EXPECT_EQ(Selected(Combo(kMonth)), "August");
    // Day index 9 is shown as day 10, and 3e6 bytes as 3.00 MB. March's 2e6 and 1e6 are absent
    // from the total, which covers the selected month alone.
    EXPECT_EQ(Rows(DayList()), QStringList({"10|3.00|0.00|3.00", "|||", "Total|3.00|0.00|3.00"}));
    EXPECT_EQ(dialog.currentProfile, &store.profiles[0]);
}

TEST_F(HistoryWindow, ListHasFourLeftAlignedColumnsWithGridLines) {
    store.profiles.push_back(MakeProfile("Default", {}));
    Open();
    QTableWidget& list = DayList();
    ASSERT_EQ(list.columnCount(), 4);
    const QStringList titles = {"Day", "Total Downloaded", "Total Uploaded", "Total"};
    const int widths[] = {45, 100, 100, 100};
    for (int column = 0; column < 4; ++column) {
        EXPECT_EQ(list.horizontalHeaderItem(column)->text(), titles[column]);
        EXPECT_EQ(list.columnWidth(column), widths[column]);
        // The mask drops vertical alignment flags, which may be set as well and do not matter
        // here.
        EXPECT_EQ(list.horizontalHeaderItem(column)->textAlignment() & Qt::AlignHorizontal_Mask,
                  Qt::AlignLeft);
    }
    EXPECT_TRUE(list.showGrid());
    // Reopening builds the columns afresh instead of adding four more.
    dialog.hide();
    dialog.show();
    EXPECT_EQ(list.columnCount(), 4);
}

TEST_F(HistoryWindow, EveryTextFitsItsControl) {
    // Traffic in every month, so that the month selector holds all twelve names.
    std::vector<Traffic> traffic = {{1999, 0, 0, 1, 0}};
    // 2024 is stored after 1999 and is therefore the year selected on opening, the one whose
    // months fill the selector.
    for (int month = 0; month < 12; ++month) {
        traffic.push_back({2024, month, 0, 1, 0});
    }
    store.profiles.push_back(MakeProfile("Default", traffic));
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ASSERT_EQ(Combo(kMonth).count(), 12);
    EXPECT_EQ(ClippedTexts(dialog), "");
    // The column titles fit their columns.
    QTableWidget& list = DayList();
    for (int column = 0; column < list.columnCount(); ++column) {
        const QString title = list.horizontalHeaderItem(column)->text();
        // The 8 pixels leave room for the header's margins around the text.
        EXPECT_LE(list.fontMetrics().horizontalAdvance(title) + 8, list.columnWidth(column))
            << title.toStdString();
    }
}

// A month of 10 Gbit/s both ways, every day: the day figures, the month's totals and their
// sums show whole in every unit; the columns keep their design widths when the figures fit.
TEST_F(HistoryWindow, FiguresOfAMonthAtTenGigabitsShowWhole) {
    // 10 Gbit/s is 1.25e9 bytes a second, which makes 1.08e14 bytes a day in each direction.
    constexpr double kDayAtTenGigabits = 1250000000.0 * 86400.0;
    std::vector<Traffic> traffic;
    for (int day = 0; day < 31; ++day) {
        traffic.push_back({2024, 0, day, kDayAtTenGigabits, kDayAtTenGigabits});
    }
    store.profiles.push_back(MakeProfile("Default", traffic));
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    for (const char* unit : {"Bytes (B)", "Kilobytes (KB)", "Megabytes (MB)", "Gigabytes (GB)"}) {
        Choose(kSize, unit);
        EXPECT_EQ(ClippedTexts(dialog), "") << unit;
    }
    // The loop ends on gigabytes: 31 days x 2 directions x 1.08e14 bytes = 6.696e15 bytes, or
    // 6696000.00 GB. Column 3 of the last row holds this grand total, the largest figure in the
    // list.
    EXPECT_EQ(DayList().item(DayList().rowCount() - 1, 3)->text(), QStringLiteral("6696000.00"));
    const int designWidths[] = {45, 100, 100, 100};
    for (int column = 0; column < 4; ++column) {
        EXPECT_EQ(DayList().columnWidth(column), designWidths[column]) << column;
    }
}

// The unit is the selector's exact entry text, since Choose matches it literally. Upload is zero
// in this test, so one figure serves both the download and the sum column.
struct UnitCase {
    const char* unit;
    const char* down;
    const char* total;
};

class UnitFigures : public HistoryWindow, public ::testing::WithParamInterface<UnitCase> {};

// The units are decimal multiples: 750 bytes are 0.75 KB, and round to 0.00 MB.
TEST_P(UnitFigures, SevenHundredFiftyBytesInEachUnit) {
    // Month index 4 and day index 2 mean 3 May, hence the row label "3" below.
    store.profiles.push_back(MakeProfile("Default", {{2024, 4, 2, 750, 0}}));
    Open();
    Choose(kSize, GetParam().unit);
    const QString down = GetParam().down;
    EXPECT_EQ(Rows(DayList()),
              QStringList({"3|" + down + "|0.00|" + down, "|||",
                           QString("Total|") + GetParam().total + "|0.00|" + GetParam().total}));
}

INSTANTIATE_TEST_SUITE_P(Units, UnitFigures,
                         ::testing::Values(UnitCase{"Bytes (B)", "750.00", "750.00"},
                                           UnitCase{"Kilobytes (KB)", "0.75", "0.75"},
                                           UnitCase{"Megabytes (MB)", "0.00", "0.00"},
                                           UnitCase{"Gigabytes (GB)", "0.00", "0.00"}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // blank and the parentheses are cut off: "Kilobytes (KB)" becomes
                             // "Kilo". The four prefixes differ, as unique names require.
                             return std::string(info.param.unit).substr(0, 4);
                         });

TEST_F(HistoryWindow, ChangingOnlyTheUnitRebuildsTheSameDaysWithNewFigures) {
    store.profiles.push_back(
        MakeProfile("Default", {{2024, 5, 0, 1500, 500}, {2024, 5, 14, 0, 2500}}));
    Open();
    // In megabytes 1500 bytes round to 0.00, yet both days keep their rows: a row depends on the
    // stored bytes, not on the rounded text.
    EXPECT_EQ(Rows(DayList()), QStringList({"1|0.00|0.00|0.00", "15|0.00|0.00|0.00", "|||",
                                            "Total|0.00|0.00|0.00"}));
    Choose(kSize, "Kilobytes (KB)");
    // The totals add up by column: 1.50 + 0.00 down, 0.50 + 2.50 up, and 4.50 for both.
    EXPECT_EQ(Rows(DayList()), QStringList({"1|1.50|0.50|2.00", "15|0.00|2.50|2.50", "|||",
                                            "Total|1.50|3.00|4.50"}));
    Choose(kSize, "Bytes (B)");
    EXPECT_EQ(Rows(DayList()), QStringList({"1|1500.00|500.00|2000.00", "15|0.00|2500.00|2500.00",
                                            "|||", "Total|1500.00|3000.00|4500.00"}));
    // A change of unit must leave the chosen month and year alone.
    EXPECT_EQ(Selected(Combo(kMonth)), "June");
    EXPECT_EQ(Selected(Combo(kYear)), "2024");
}

TEST_F(HistoryWindow, DayWithOnlyUploadGetsARowWithZeroDownload) {
    // Either direction alone is enough for a row; a test on download only would drop this day.
    store.profiles.push_back(MakeProfile("Default", {{2024, 0, 6, 0, 4000}}));
    Open();
    Choose(kSize, "Kilobytes (KB)");
    EXPECT_EQ(Rows(DayList()), QStringList({"7|0.00|4.00|4.00", "|||", "Total|0.00|4.00|4.00"}));
}

struct LateDayCase {
    int month;
    const char* monthName;
};

class LateDays : public HistoryWindow, public ::testing::WithParamInterface<LateDayCase> {};

// All 31 cells of every month are examined, also those a month does not have; only cells
// with traffic get rows, so the numbering may have gaps.
TEST_P(LateDays, CellsOfDays29To31GetRowsWhenTheyHoldTraffic) {
    const int month = GetParam().month;
    // Indexes 28, 29 and 30 become days 29, 30 and 31. They carry download only, upload only and
    // both, so each way of earning a row is covered.
    store.profiles.push_back(MakeProfile(
        "Default", {{2023, month, 28, 1, 0}, {2023, month, 29, 0, 2}, {2023, month, 30, 3, 3}}));
    Open();
    Choose(kSize, "Bytes (B)");
    EXPECT_EQ(Selected(Combo(kMonth)), GetParam().monthName);
    EXPECT_EQ(Rows(DayList()), QStringList({"29|1.00|0.00|1.00", "30|0.00|2.00|2.00",
                                            "31|3.00|3.00|6.00", "|||", "Total|4.00|5.00|9.00"}));
}

// In 2023 February has none of these three days, April lacks the 31st and December has them all.
INSTANTIATE_TEST_SUITE_P(Months, LateDays,
                         ::testing::Values(LateDayCase{1, "February"}, LateDayCase{3, "April"},
                                           LateDayCase{11, "December"}),
                         [](const auto& info) { return std::string(info.param.monthName); });

TEST_F(HistoryWindow, MonthsWithoutTrafficAreNeverListed) {
    // Built by hand because MakeProfile creates a year only when it has a traffic entry for it.
    YearHistory quiet;
    quiet.year = 2022;
    Profile profile = MakeProfile("Default", {{2021, 1, 3, 10, 0}, {2021, 10, 30, 0, 1}});
    profile.years.push_back(quiet); // a year entry whose cells are all 0
    store.profiles.push_back(profile);
    Open();

    EXPECT_EQ(Entries(Combo(kYear)), QStringList({"2021", "2022"}));
    // The year stored last has no traffic at all: no month, and January is shown with only
    // the blank and Total rows, because the year itself was found.
    EXPECT_TRUE(Entries(Combo(kMonth)).isEmpty());
    // With nothing to select, the combo box reports -1; the day list must cope with that instead
    // of using it as a month index.
    EXPECT_EQ(Combo(kMonth).currentIndex(), -1);
    EXPECT_EQ(Rows(DayList()), QStringList({"|||", "Total|0.00|0.00|0.00"}));

    Choose(kYear, "2021");
    EXPECT_EQ(Entries(Combo(kMonth)), QStringList({"February", "November"}));
    // Choosing a year refills the months and selects the last one listed, so February has to be
    // chosen afterwards.
    EXPECT_EQ(Selected(Combo(kMonth)), "November");
    Choose(kMonth, "February");
    Choose(kSize, "Bytes (B)");
    EXPECT_EQ(Rows(DayList()),
              QStringList({"4|10.00|0.00|10.00", "|||", "Total|10.00|0.00|10.00"}));
}

TEST_F(HistoryWindow, ProfileThatNeverCountedTrafficShowsNothing) {
    store.profiles.push_back(MakeProfile("Default", {}));
    Open();
    EXPECT_EQ(Combo(kYear).count(), 0);
    EXPECT_EQ(Combo(kMonth).count(), 0);
    // No year is found here, so even the blank and Total rows are missing, unlike for a year whose
    // cells are zero.
    EXPECT_EQ(DayList().rowCount(), 0);
}

TEST_F(HistoryWindow, SwitchingToAProfileWithoutYearsEmptiesYearAndMonth) {
    store.profiles.push_back(MakeProfile("Default", {{2024, 3, 3, 1e6, 1e6}}));
    store.profiles.push_back(MakeProfile("Idle", {}));
    Open();
    ASSERT_EQ(Combo(kYear).count(), 1);
    // One day row, the blank row and the Total row.
    ASSERT_EQ(DayList().rowCount(), 3);

    Choose(kProfile, "Idle");
    EXPECT_EQ(dialog.currentProfile, &store.profiles[1]);
    EXPECT_EQ(Combo(kYear).count(), 0);
    EXPECT_EQ(Combo(kMonth).count(), 0);
    EXPECT_EQ(DayList().rowCount(), 0);

    // Going back must rebuild year, month and days from nothing, as the idle profile left them
    // empty.
    Choose(kProfile, "Default");
    EXPECT_EQ(Selected(Combo(kYear)), "2024");
    EXPECT_EQ(Selected(Combo(kMonth)), "April");
    EXPECT_EQ(DayList().rowCount(), 3);
}

TEST_F(HistoryWindow, TwoProfilesWithTheSameNameAlwaysShowTheFirst) {
    store.profiles.push_back(MakeProfile("Default", {}));
    store.profiles.push_back(MakeProfile("Home", {{2020, 6, 0, 1e6, 0}}));
    store.profiles.push_back(MakeProfile("Home", {{2019, 6, 0, 9e6, 0}}));
    Open();
    ASSERT_EQ(Entries(Combo(kProfile)), QStringList({"Default", "Home", "Home"}));

    // The dialog resolves the selected text to a profile by name, so entry 2 also leads to
    // profiles[1]. Entry 2 comes first, while "Default" is still current; otherwise a choice that
    // did nothing would pass. Resolving by index would show 2019 and 9.00.
    for (int entry : {2, 1}) {
        ChooseAt(kProfile, entry);
        EXPECT_EQ(dialog.currentProfile, &store.profiles[1]) << "entry " << entry;
        EXPECT_EQ(Entries(Combo(kYear)), QStringList({"2020"}));
        EXPECT_EQ(Rows(DayList()),
                  QStringList({"1|1.00|0.00|1.00", "|||", "Total|1.00|0.00|1.00"}));
    }
}

TEST_F(HistoryWindow, EmptyProfileSetLeavesAllButTheSizeSelectorEmpty) {
    Open();
    EXPECT_EQ(Combo(kProfile).count(), 0);
    EXPECT_EQ(Combo(kYear).count(), 0);
    EXPECT_EQ(Combo(kMonth).count(), 0);
    // The units do not depend on the store, so this selector is filled regardless.
    EXPECT_EQ(Combo(kSize).count(), 4);
    EXPECT_EQ(DayList().rowCount(), 0);
    EXPECT_EQ(dialog.currentProfile, nullptr);
}

TEST_F(HistoryWindow, WithoutAProfileSetNothingIsFilled) {
    // Shown directly rather than through Open(), which would set the profile set.
    dialog.show();
    EXPECT_EQ(Combo(kProfile).count(), 0);
    EXPECT_EQ(DayList().rowCount(), 0);
    ChooseAt(kSize, 0); // must not touch a missing profile set
    EXPECT_EQ(DayList().rowCount(), 0);
}

TEST_F(HistoryWindow, ReopeningStartsAfreshFromTheChangedProfileSet) {
    store.profiles.push_back(MakeProfile("Default", {{2024, 1, 1, 1, 1}}));
    store.profiles.push_back(MakeProfile("Home", {{2023, 2, 2, 2e6, 0}}));
    Open();
    Choose(kProfile, "Home");
    Choose(kSize, "Bytes (B)");
    dialog.hide();

    // Between openings the Options window removed "Default"; the old pointer must not be used.
    store.profiles.erase(store.profiles.begin());
    dialog.show();
    // After the erase "Home" has moved from index 1 to 0, so the pointer kept from the first
    // opening no longer refers to an element. Showing must look the profile up again.
    EXPECT_EQ(dialog.currentProfile, &store.profiles[0]);
    EXPECT_EQ(Entries(Combo(kProfile)), QStringList({"Home"}));
    // The unit chosen earlier is not remembered: each opening starts at megabytes.
    EXPECT_EQ(Selected(Combo(kSize)), "Megabytes (MB)");
    EXPECT_EQ(Rows(DayList()), QStringList({"3|2.00|0.00|2.00", "|||", "Total|2.00|0.00|2.00"}));

    // Traffic counted while the window is closed shows at the next opening.
    dialog.hide();
    store.profiles[0].years[0].cells[2][3].down = 1e6;
    dialog.show();
    EXPECT_EQ(Rows(DayList()),
              QStringList({"3|2.00|0.00|2.00", "4|1.00|0.00|1.00", "|||", "Total|3.00|0.00|3.00"}));
}

TEST_F(HistoryWindow, ListIsScrolledToTheTotalRow) {
    std::vector<Traffic> traffic;
    for (int day = 0; day < 31; ++day) {
        traffic.push_back({2024, 0, day, 1e6, 1e6});
    }
    store.profiles.push_back(MakeProfile("Default", traffic));
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTableWidget& list = DayList();
    // 31 day rows plus the blank and Total rows.
    ASSERT_EQ(list.rowCount(), 33);
    EXPECT_EQ(list.item(32, 0)->text(), "Total");
    // 31 days x (1 MB down + 1 MB up).
    EXPECT_EQ(list.item(32, 3)->text(), "62.00");
    QScrollBar* bar = list.verticalScrollBar();
    // Without a scroll range, value and maximum would both be 0 and the next check would prove
    // nothing.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// The result tells the two ways of closing apart: the Return and Enter keys accept the dialog,
// Escape rejects it.
struct KeyCase {
    const char* name;
    Qt::Key key;
    QDialog::DialogCode result;
};

class ClosingKeys : public HistoryWindow, public ::testing::WithParamInterface<KeyCase> {};

// The window has no push buttons: Enter and Escape close it, also from a selector's field.
TEST_P(ClosingKeys, EnterAndEscapeCloseTheWindow) {
    store.profiles.push_back(MakeProfile("Default", {}));
    Open();
    ASSERT_TRUE(dialog.isVisible());
    // The key goes to the combo box, which has to let it through to the dialog.
    Combo(kProfile).setFocus();
    QTest::keyClick(&Combo(kProfile), GetParam().key);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Keys, ClosingKeys,
                         ::testing::Values(KeyCase{"Return", Qt::Key_Return, QDialog::Accepted},
                                           KeyCase{"Enter", Qt::Key_Enter, QDialog::Accepted},
                                           KeyCase{"Escape", Qt::Key_Escape, QDialog::Rejected}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryWindow, RefillWaitsForTheProfileLock) {
    store.profiles.push_back(MakeProfile("Default", {{2024, 0, 0, 1e6, 0}}));
    Open();
    // A capture thread holds the lock and changes a day cell late in its hold; a refill that
    // reads under the lock waits and sees the change complete.
    std::promise<void> holding;
    std::thread capture([&] {
        store.Edit([&](std::vector<Profile>& list) {
            // Signalled from inside Edit, so the main thread goes on only once the lock is held.
            holding.set_value();
            // Gives the refill time to start during the hold. One that did not wait would read the
            // old 1e6 and show "1.00".
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            list[0].years[0].cells[0][0].down = 5e6;
        });
    });
    holding.get_future().wait();
    dialog.FillDayList();
    // The thread uses locals of this test by reference, so it must end before they go out of
    // scope.
    capture.join();
    EXPECT_EQ(DayList().item(0, 1)->text(), "5.00");
}

} // namespace
