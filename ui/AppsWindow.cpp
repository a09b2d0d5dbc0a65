/*
 * Merges three sets of figures into one table row per application: today's totals, the period's
 * totals and the rates of the last pass. Opening the window, choosing a profile and each rate pass
 * while it shows end in the same Refill, which rebuilds the rows from nothing. Profile values are
 * read inside the store's Read, the application rows are asked for after it, and the widgets are
 * filled last. The application's key, not its shown name, ties the sets together and carries the
 * selection over a refill.
 */
#include "ui/AppsWindow.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include "apptotals/AppBreakdown.h"
#include "apptotals/AppTotalsSource.h"
#include "storage/DataPlan.h"
#include "storage/PlanStatus.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"

namespace {

enum Column { Name, RateDown, RateUp, Today, Period, kColumns };

// Decimal units, as the plan's figures are shown ("1.23 GB", "12.3 kB/s").
QString Amount(double bytes, const char* suffix = "") {
    constexpr std::array<const char*, 6> kUnits{"B", "kB", "MB", "GB", "TB", "PB"};
    std::size_t unit = 0;
    // Steps up one unit for each factor of 1000 and stops at PB, so larger figures just grow
    // there. 1,230,000 passes through 1230 kB and comes out as "1.23 MB"; 12,300 with the suffix
    // "/s" gives "12.30 kB/s".
    while (bytes >= 1000.0 && unit + 1 < kUnits.size()) {
        bytes /= 1000.0;
        ++unit;
    }
    char text[64];
    // Plain bytes are shown without decimals ("512 B"), the larger units with two.
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s%s" : "%.2f %s%s", bytes, kUnits[unit],
                  suffix);
    return QString::fromLatin1(text);
}

QTableWidgetItem* Cell(const QString& text, bool figure) {
    auto* item = new QTableWidgetItem(text);
    // Leaving out the editable flag keeps the cell read-only while it can still be selected. The
    // table owns the item once setItem has taken it.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setTextAlignment((figure ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return item;
}

} // namespace

AppsWindow::AppsWindow(ProfileStore& store, AppTotalsSource* totals, QWidget* parent)
    : QDialog(parent), profiles(store), source(totals) {
    setWindowTitle(QStringLiteral("Applications"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setObjectName(QStringLiteral("applicationsWindow"));

    auto* profileLabel = new QLabel(QStringLiteral("&Profile:"), this);
    profileSelector = new QComboBox(this);
    profileSelector->setObjectName(QStringLiteral("profileSelector"));
    profileLabel->setBuddy(profileSelector);
    auto* top = new QHBoxLayout;
    top->addWidget(profileLabel);
    top->addWidget(profileSelector, 1);

    list = new QTableWidget(0, kColumns, this);
    list->setObjectName(QStringLiteral("applicationList"));
    list->setAccessibleName(QStringLiteral("Applications"));
    list->setHorizontalHeaderLabels({QStringLiteral("Application"), QStringLiteral("Download"),
                                     QStringLiteral("Upload"), QStringLiteral("Today"),
                                     QStringLiteral("This month")});
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setWordWrap(false);
    list->verticalHeader()->hide();
    list->horizontalHeader()->setSectionResizeMode(Name, QHeaderView::Stretch);
    for (int column = RateDown; column < kColumns; ++column) {
        list->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    list->setMinimumSize(560, 280);

    periodLabel = new QLabel(this);
    periodLabel->setObjectName(QStringLiteral("periodLine"));
    periodLabel->setTextFormat(Qt::PlainText);
    periodLabel->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(list, 1);
    layout->addWidget(periodLabel);

    // This signal comes from the user's choice only, not from setCurrentIndex, so ShowProfile can
    // rebuild the selector without a refill per step and then calls Refill once itself.
    connect(profileSelector, &QComboBox::activated, this, [this] { Refill(); });
}

void AppsWindow::ShowProfile(const std::string& profile) {
    QStringList shown;
    // Only the names are copied inside the Read; the selector is rebuilt after it has returned.
    profiles.Read([&](const std::vector<Profile>& all) {
        for (const Profile& each : all) {
            shown.append(QString::fromStdString(each.name));
        }
    });
    profileSelector->clear();
    profileSelector->addItems(shown);
    // A name that is not in the list gives -1, which becomes 0, the first profile. With no
    // profiles the selector stays without a selection and Refill skips the totals.
    profileSelector->setCurrentIndex(
        std::max(0, int(shown.indexOf(QString::fromStdString(profile)))));
    Refill();
}

void AppsWindow::OnRatePass() {
    if (isVisible()) {
        Refill();
    }
}

void AppsWindow::Refill() {
    const std::string name = profileSelector->currentText().toStdString();
    const std::optional<CalendarDay> today = CalendarDay::Today();
    std::vector<AppTotal> todayTotals;
    std::vector<AppTotal> periodTotals;
    std::vector<AppDayRow> dayRows;
    bool kept = false;
    if (today && profileSelector->currentIndex() >= 0) {
        // The period starts on the first of this month until a valid plan replaces the date: on 20
        // May without a plan it runs from 1 May to 20 May.
        CalendarDay first{today->year, today->month, 1};
        bool planned = false;
        AppBreakdown::Bytes todayBytes;
        AppBreakdown::Bytes periodBytes;
        profiles.Read([&](const std::vector<Profile>& all) {
            const auto profile = std::find_if(all.begin(), all.end(),
                                              [&](const Profile& p) { return p.name == name; });
            // A profile that has gone from the store leaves the month's start and the "This month"
            // wording in place.
            if (profile == all.end()) {
                return;
            }
            if (profile->plan && profile->plan->IsValid()) {
                first = PlanStatus::On(*profile->plan, profile->years, *today).first;
                planned = true;
            }
            todayBytes = AppBreakdown::ProfileBytes(profile->years, *today, *today);
            periodBytes = AppBreakdown::ProfileBytes(profile->years, first, *today);
        });
        // This has to follow the Read above, which settles the first day of the span. Without a
        // source `kept` stays false and the line under the list says so.
        if (source != nullptr) {
            kept = source->DayRows(name, first, *today, dayRows);
        }
        // The period ends today, so today's rows are picked out of the rows already fetched
        // instead of being asked for again.
        std::vector<AppDayRow> todayRows;
        for (const AppDayRow& row : dayRows) {
            if (row.day == *today) {
                todayRows.push_back(row);
            }
        }
        todayTotals = AppBreakdown::Of(todayRows, todayBytes.download, todayBytes.upload);
        periodTotals = AppBreakdown::Of(dayRows, periodBytes.download, periodBytes.upload);
        list->horizontalHeaderItem(Period)->setText(planned ? QStringLiteral("Plan period")
                                                            : QStringLiteral("This month"));
        QString line = planned ? QStringLiteral("Plan period from %1 to today")
                                     .arg(QString::fromStdString(first.Iso()))
                               : QStringLiteral("This month from %1 to today")
                                     .arg(QString::fromStdString(first.Iso()));
        if (!kept) {
            line += QStringLiteral(": no application totals are kept in this run");
        }
        periodLabel->setText(line);
    }

    // Maps an application's key to its position in `rows`. Positions are kept rather than pointers
    // because `rows` may move its elements as it grows.
    std::map<std::string, std::size_t> at;
    rows.clear();
    // The period totals go in first, so their order becomes the order of the list; an application
    // known only from the other sets is added below them.
    for (const AppTotal& total : periodTotals) {
        at.emplace(total.app, rows.size());
        rows.push_back({total.app, QString::fromStdString(total.name), 0, 0, 0, total.Total()});
    }
    // Finds the row or appends one with zero figures: with three rows present, a new key is given
    // position 3 and the push makes that row. The reference holds only until the next append, so
    // callers use it at once.
    const auto rowOf = [&](const std::string& app, const std::string& appName) -> Row& {
        const auto [found, added] = at.emplace(app, rows.size());
        if (added) {
            rows.push_back({app, QString::fromStdString(appName), 0, 0, 0, 0});
        }
        return rows[found->second];
    };
    for (const AppTotal& total : todayTotals) {
        rowOf(total.app, total.name).today = total.Total();
    }
    if (source != nullptr) {
        for (const AppTotalsSource::PassRate& rate : source->PassRates()) {
            Row& row = rowOf(rate.app, rate.name);
            row.rateDown = rate.download;
            row.rateUp = rate.upload;
        }
    }

    // Remembered by key before the cells are replaced, because the same application may land on
    // another row this time.
    const QString selected =
        list->currentRow() >= 0 && list->item(list->currentRow(), Name) != nullptr
            ? list->item(list->currentRow(), Name)->data(Qt::UserRole).toString()
            : QString();
    list->setRowCount(int(rows.size()));
    for (int i = 0; i < int(rows.size()); ++i) {
        Row& row = rows[std::size_t(i)];
        const DesktopApps::Shown& shown = names.Of(row.app, row.name.toStdString());
        // The row takes the name that is displayed, so Rows() gives the same text as the table.
        row.name = shown.name;
        QTableWidgetItem* nameItem = Cell(shown.name, false);
        nameItem->setIcon(shown.icon);
        nameItem->setData(Qt::UserRole, QString::fromStdString(row.app));
        nameItem->setToolTip(QString::fromStdString(row.app));
        list->setItem(i, Name, nameItem);
        list->setItem(i, RateDown, Cell(Amount(double(row.rateDown), "/s"), true));
        list->setItem(i, RateUp, Cell(Amount(double(row.rateUp), "/s"), true));
        list->setItem(i, Today, Cell(Amount(double(row.today)), true));
        list->setItem(i, Period, Cell(Amount(double(row.period)), true));
        if (!selected.isEmpty() && QString::fromStdString(row.app) == selected) {
            list->selectRow(i);
        }
    }
}
