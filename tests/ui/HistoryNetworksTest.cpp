// The History window's networks: after the profiles, the networks' day totals as last saved in
// the data directory, shown as a profile's are and read only.
#include <QComboBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "nettotals/NetworkHistories.h"
#include "nettotals/NetworkTotalsStore.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "ui/CHistoryDlg.h"
#include "ui/DialogBuilder.h"

namespace {

// The size selector is left out: these tests keep the megabytes that each opening selects.
enum Id { kProfile = 1036, kMonth = 1041, kYear = 1040, kDays = 1038 };

QStringList Entries(const QComboBox& combo) {
    QStringList entries;
    for (int i = 0; i < combo.count(); ++i) {
        entries.append(combo.itemText(i));
    }
    return entries;
}

QStringList Rows(const QTableWidget& list) {
    QStringList rows;
    for (int row = 0; row < list.rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < list.columnCount(); ++column) {
            const QTableWidgetItem* item = list.item(row, column);
            cells.append(item == nullptr ? QString() : item->text());
        }
        rows.append(cells.join(QLatin1Char('|')));
    }
    return rows;
}

// Rows are grouped by their second field, the network's key, and the results follow the order in
// which keys first appear. Five rows with four distinct keys give four profiles.
TEST(NetworkHistories, OneProfileANetworkNamedByItsLatestDayAndTellingTwinNamesApart) {
    const std::vector<Profile> histories = NetworkHistories({
        {{2026, 12, 31}, "nm/a", "Home", 5, 6},
        {{2027, 1, 2}, "nm/a", "Home Wi-Fi", 7, 0},
        {{2027, 1, 2}, "nm/b", "Phone", 1, 1},
        {{2027, 1, 2}, "nm/c", "Phone", 2, 2},
        {{2027, 1, 2}, "gateway/eth0/02:00:00:00:00:01", "", 3, 3},
    });
    ASSERT_EQ(histories.size(), 4u);
    // The name of 2 January 2027 replaces the "Home" saved two days earlier.
    EXPECT_EQ(histories[0].name, "Network: Home Wi-Fi");
    // Two keys share the name "Phone", so the key is appended to both; a name used once stays
    // short.
    EXPECT_EQ(histories[1].name, "Network: Phone (nm/b)");
    EXPECT_EQ(histories[2].name, "Network: Phone (nm/c)");
    // An empty name falls back to the key.
    EXPECT_EQ(histories[3].name, "Network: gateway/eth0/02:00:00:00:00:01");
    ASSERT_EQ(histories[0].years.size(), 2u);
    EXPECT_EQ(histories[0].years[0].year, 2026);
    // Calendar dates count from 1 and cells from 0, so 31 December lands in [11][30] and 2 January
    // in [0][1].
    EXPECT_EQ(histories[0].years[0].cells[11][30].down, 5.0);
    EXPECT_EQ(histories[0].years[1].cells[0][1].down, 7.0);
    EXPECT_FALSE(histories[0].plan);
}

TEST(HistoryNetworks, TheNetworksFollowTheProfilesAndShowTheirDays) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    {
        // The scope ends the writing store before the dialog reads the same directory.
        NetworkTotalsStore store;
        ASSERT_TRUE(store.Open(data.path().toStdString()).ok);
        ASSERT_TRUE(store
                        .Save(std::vector<NetworkDayRow>{
                            {{2027, 1, 1}, "nm/hotspot", "Pixel 7", 150000000, 0},
                            {{2027, 1, 2}, "nm/hotspot", "Pixel 7", 50000000, 5000000},
                        })
                        .ok);
    }
    ProfileStore profiles;
    Profile home;
    home.name = "Home";
    profiles.profiles.push_back(home);
    CHistoryDlg dialog;
    dialog.profiles = &profiles;
    // Like the profile set, this has to be in place before show(), which builds the selector's
    // entries.
    dialog.dataDirectory = data.path().toStdString();
    dialog.show();

    auto& selector = *DialogBuilder::Control<QComboBox>(dialog, kProfile);
    EXPECT_EQ(Entries(selector), QStringList({"Home", "Network: Pixel 7"}));
    selector.setCurrentIndex(1);
    // Sent by hand because setCurrentIndex does not emit activated, the signal that makes the
    // dialog load the network's days.
    emit selector.activated(1);
    EXPECT_EQ(Entries(*DialogBuilder::Control<QComboBox>(dialog, kYear)), QStringList({"2027"}));
    EXPECT_EQ(Entries(*DialogBuilder::Control<QComboBox>(dialog, kMonth)),
              QStringList({"January"}));
    // The figures are in megabytes: 50000000 bytes down and 5000000 up on day 2 give 50.00, 5.00
    // and 55.00.
    EXPECT_EQ(Rows(*DialogBuilder::Control<QTableWidget>(dialog, kDays)),
              QStringList({"1|150.00|0.00|150.00", "2|50.00|5.00|55.00", "|||",
                           "Total|200.00|5.00|205.00"}));
    // The networks must stay out of the profile store: they are offered in the selector without
    // being added to it.
    EXPECT_EQ(profiles.profiles.size(), 1u) << "the profiles are left as they were";

    // Without a data directory, or without its file, only the profiles are offered.
    dialog.hide();
    dialog.dataDirectory.clear();
    dialog.show();
    // The selector is the same widget as before, refilled on showing, so the network's earlier
    // entry has to be gone.
    EXPECT_EQ(Entries(selector), QStringList({"Home"}));
}

} // namespace
