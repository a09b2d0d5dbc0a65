/*
 * Shows stored traffic by profile, year and month, with the plan's state, a breakdown by
 * application, a chart and an export built from the same selection. Each opening starts in
 * setVisible, which runs OnInitDialog before the window appears. From there, and from a change of
 * selector, control runs downwards: years, months, day list, plan line, application list and
 * finally the layout in PlaceAdditions. Each step reads what the selectors above it hold, so the
 * order matters. Saved networks appear as further entries after the profiles, and Shown decides
 * which of the two stores an entry belongs to. Figures are gathered inside a store's Read and the
 * widgets are filled after it.
 */
#include "ui/CHistoryDlg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QShowEvent>
#include <QSvgGenerator>
#include <QTableWidget>

#include "apptotals/AppBreakdown.h"
#include "apptotals/AppTotalsSource.h"
#include "nettotals/NetworkHistories.h"
#include "nettotals/NetworkTotalsStore.h"
#include "report/CsvReport.h"
#include "res/ResourceIds.h"
#include "storage/CalendarDay.h"
#include "storage/CountingSpans.h"
#include "storage/PlanStatus.h"
#include "storage/Profile.h"
#include "storage/ProfileFile.h"
#include "storage/ProfileStore.h"
#include "ui/AppsWindow.h"
#include "ui/ChartWindow.h"
#include "ui/ControlLook.h"
#include "ui/DialogBuilder.h"
#include "ui/DialogText.h"
#include "ui/ErrorBox.h"

namespace {

struct SizeUnit {
    const char* text;
    double divisor;   // bytes per unit, decimal multiples
    const char* name; // short, after a figure
};
constexpr std::array<SizeUnit, 4> kSizeUnits = {{
    {"Bytes (B)", 1.0, "B"},
    {"Kilobytes (KB)", 1000.0, "KB"},
    {"Megabytes (MB)", 1000000.0, "MB"},
    {"Gigabytes (GB)", 1000000000.0, "GB"},
}};
// A position in kSizeUnits: the window opens with megabytes.
constexpr int kInitialSizeUnit = 2;

// These texts fill the month selector and are also the key for reading it back: a selected text is
// looked up here, and its position gives the month, 0 for January. Selector and table must
// therefore hold the same strings.
constexpr std::array<const char*, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Room a list cell keeps on each side of its text, in pixels.
constexpr int kCellMargin = 4;

struct Column {
    const char* title;
    int width; // pixels
};
constexpr std::array<Column, 4> kColumns = {{
    {"Day", 45},
    {"Total Downloaded", 100},
    {"Total Uploaded", 100},
    {"Total", 100},
}};

// The text of the selected list entry; empty when nothing is selected. Text typed into the
// edit field does not count.
QString SelectedText(const QComboBox& combo) {
    const int index = combo.currentIndex();
    return index < 0 ? QString() : combo.itemText(index);
}

QString Format(double value) {
    // Two decimals in plain notation: 1,234,567 bytes divided for MB gives "1.23".
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return QString::fromLatin1(text);
}

// First profile in stored order whose name has the same bytes; read under the profile lock.
const Profile* FindProfile(const std::vector<Profile>& list, const std::string& name) {
    // The result points into the caller's list, so it is good only while that list stays as it is.
    // A null result means that no name matched.
    for (const Profile& profile : list) {
        if (profile.name == name) {
            return &profile;
        }
    }
    return nullptr;
}

using Row = std::array<QString, 4>;

// Right edge of the design's list and of the room beside the profile selector (dialog units),
// and the room kept between the plan line and the list and below the plan line (pixels).
constexpr int kRightEdgeDu = 241;
constexpr int kButtonGap = 6;
constexpr int kPlanGap = 6;
constexpr int kBottomMargin = 11;

QString Iso(CalendarDay day) {
    return QString::fromStdString(day.Iso());
}

// Four short lines, so that each fits the list's width at the usual units; the label wraps a
// longer one (figures in bytes) rather than cut it.
QString PlanText(const DataPlan& plan, const PlanStatus& status, double divisor,
                 const QString& unit, std::int64_t uncountedSeconds) {
    // The plan's figures stay in bytes up to this point; 1,500,000,000 with the GB divisor becomes
    // "1.50 GB".
    const auto amount = [&](double bytes) { return Format(bytes / divisor) + u' ' + unit; };
    QString text = QStringLiteral("Plan period %1 to %2, %3 %4 left\n")
                       .arg(Iso(status.first), Iso(status.last))
                       .arg(status.daysLeft)
                       .arg(status.daysLeft == 1 ? QStringLiteral("day") : QStringLiteral("days"));
    text += QStringLiteral("Used %1 of %2, %3 left\n")
                .arg(amount(status.usedBytes), amount(double(plan.limitBytes)),
                     amount(status.leftBytes));
    text += QStringLiteral("To last to the end: %1 a day\n").arg(amount(status.dailyToLast));
    text += QStringLiteral("Forecast at the end: %1").arg(amount(status.forecastBytes));
    if (status.runOutDay) {
        text += QStringLiteral(" (used up on %1)").arg(Iso(*status.runOutDay));
    }
    // An empty text means there is no gap to mention, and then the label gets no further line.
    const std::string gap = CountingSpans::GapText(uncountedSeconds);
    if (!gap.empty()) {
        text += u'\n' + QString::fromStdString(gap);
    }
    return text;
}

// What is written to the file. ExportTo starts from the chosen filter and lets a known file suffix
// overrule it.
enum class ExportType { Csv, Png, Svg };

} // namespace

// These texts are shown in the save dialog and then compared whole in ExportTo to learn what was
// picked, so no two of them may be the same.
const QString CHistoryDlg::kCsvShownFilter =
    QStringLiteral("Day totals of the shown profile, CSV (*.csv)");
const QString CHistoryDlg::kCsvAllFilter =
    QStringLiteral("Day totals of all profiles, CSV (*.csv)");
const QString CHistoryDlg::kPngFilter = QStringLiteral("Chart of the shown month, PNG (*.png)");
const QString CHistoryDlg::kSvgFilter = QStringLiteral("Chart of the shown month, SVG (*.svg)");

CHistoryDlg::CHistoryDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Activity History"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // Creates the controls of the design. The lookups by control id below depend on it having run.
    DialogBuilder::Build(*this, ResourceId::HistoryDialog);
    ControlLook::ComboBoxes(*this);

    profileSelector = DialogBuilder::Control<QComboBox>(*this, ControlId::HistoryProfileSelector);
    yearSelector = DialogBuilder::Control<QComboBox>(*this, ControlId::HistoryYearSelector);
    monthSelector = DialogBuilder::Control<QComboBox>(*this, ControlId::HistoryMonthSelector);
    sizeSelector = DialogBuilder::Control<QComboBox>(*this, ControlId::HistorySizeSelector);
    dayList = DialogBuilder::Control<QTableWidget>(*this, ControlId::HistoryDayList);

    // "September" needs a few pixels more than the resource's 51 du at the Linux stand-in for
    // the dialog font: the month selector grows into the free space before the year selector.
    int monthWidth = monthSelector->width();
    for (const char* month : kMonthNames) {
        monthWidth = std::max(
            monthWidth, ControlLook::ComboWidthFor(*monthSelector, QString::fromLatin1(month)));
    }
    // The selector widens to its longest month name but stops 4 pixels short of the year selector:
    // from x = 100 with the year selector at 190 it may be at most 86 wide.
    monthSelector->resize(std::min(monthWidth, yearSelector->x() - 4 - monthSelector->x()),
                          monthSelector->height());

    for (QComboBox* combo : {profileSelector, yearSelector, monthSelector, sizeSelector}) {
        // The platform's drop-down combo box does not complete typed text.
        combo->setCompleter(nullptr);
    }

    // Report-mode list: whole rows, left-aligned headers, no row numbers, no editing.
    dayList->setSelectionMode(QAbstractItemView::SingleSelection);
    dayList->setWordWrap(false);
    dayList->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    dayList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    dayList->horizontalHeader()->setHighlightSections(false);
    dayList->horizontalHeader()->setStretchLastSection(false);
    dayList->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    dayList->verticalHeader()->setDefaultSectionSize(dayList->fontMetrics().height() + 4);

    // The additions lie where the design leaves room: two buttons right of the profile
    // selector, the plan line below the list (the window grows by it only while it shows).
    designSize = size();
    exportButton = new QPushButton(QStringLiteral("Export..."), this);
    chartButton = new QPushButton(QStringLiteral("Chart..."), this);
    int buttonWidth = 0;
    for (QPushButton* button : {exportButton, chartButton}) {
        // Enter keeps closing the window as in the design.
        button->setAutoDefault(false);
        button->setDefault(false);
        // Both buttons take the wider of the two preferred widths, so they line up as a pair.
        buttonWidth = std::max(buttonWidth, button->sizeHint().width());
    }
    const int buttonHeight = exportButton->sizeHint().height();
    const int right = DialogBuilder::ToPixelsX(kRightEdgeDu);
    // Centres the buttons on the profile selector without letting them rise above the window's
    // edge. A selector at y = 10 that is 24 high and a button 30 high give 10 - 3 = 7.
    const int buttonY = std::max(0, profileSelector->y() +
                                        (profileSelector->sizeHint().height() - buttonHeight) / 2);
    exportButton->setGeometry(right - buttonWidth, buttonY, buttonWidth, buttonHeight);
    chartButton->setGeometry(right - 2 * buttonWidth - kButtonGap, buttonY, buttonWidth,
                             buttonHeight);
    connect(exportButton, &QPushButton::clicked, this, [this] { OnExport(); });
    connect(chartButton, &QPushButton::clicked, this, [this] { OnChart(); });
    planLabel = new QLabel(this);
    planLabel->setObjectName(QStringLiteral("planLine"));
    planLabel->setWordWrap(true);
    planLabel->setTextFormat(Qt::PlainText);
    planLabel->hide();

    // The breakdown by application, below the plan line: shown only while totals are kept.
    breakdownLabel = new QLabel(QStringLiteral("By &application:"), this);
    breakdownSelector = new QComboBox(this);
    breakdownSelector->setObjectName(QStringLiteral("breakdownSelector"));
    breakdownSelector->addItems({QStringLiteral("Off"), QStringLiteral("Shown month or day"),
                                 QStringLiteral("Plan period")});
    breakdownSelector->setCompleter(nullptr);
    breakdownLabel->setBuddy(breakdownSelector);
    applicationsButton = new QPushButton(QStringLiteral("Applications..."), this);
    applicationsButton->setAutoDefault(false);
    applicationsButton->setDefault(false);
    appTitle = new QLabel(this);
    appTitle->setObjectName(QStringLiteral("appListTitle"));
    appTitle->setTextFormat(Qt::PlainText);
    appList = new QTableWidget(0, 4, this);
    appList->setObjectName(QStringLiteral("appList"));
    appList->setAccessibleName(QStringLiteral("Traffic by application"));
    appList->setHorizontalHeaderLabels({QStringLiteral("Application"), QStringLiteral("Download"),
                                        QStringLiteral("Upload"), QStringLiteral("Total")});
    appList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    appList->verticalHeader()->hide();
    appList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    appList->setSelectionBehavior(QAbstractItemView::SelectRows);
    appList->setWordWrap(false);
    appList->verticalHeader()->setDefaultSectionSize(appList->fontMetrics().height() + 4);
    // These start hidden; PlaceAdditions decides at every layout which of them show.
    for (QWidget* widget : std::initializer_list<QWidget*>{breakdownLabel, breakdownSelector,
                                                           applicationsButton, appTitle, appList}) {
        widget->hide();
    }
    connect(breakdownSelector, &QComboBox::activated, this, [this] { FillAppList(); });
    connect(applicationsButton, &QPushButton::clicked, this, [this] { OnApplications(); });
    // The selected day narrows the breakdown to that day. While the application list is not
    // showing there is nothing to narrow, so the work is skipped.
    connect(dayList, &QTableWidget::itemSelectionChanged, this, [this] {
        if (appList->isVisible()) {
            FillAppList();
        }
    });

    // The selectors report only the user's own choices here. The Fill methods can therefore set
    // selections without starting these handlers again, and each handler calls the steps that
    // follow it.
    connect(profileSelector, &QComboBox::activated, this, [this] { OnSelChangeProfile(); });
    connect(yearSelector, &QComboBox::activated, this, [this] { OnSelChangeYear(); });
    connect(monthSelector, &QComboBox::activated, this, [this] { OnSelChangeMonthOrSize(); });
    connect(sizeSelector, &QComboBox::activated, this, [this] { OnSelChangeMonthOrSize(); });
}

void CHistoryDlg::setVisible(bool visible) {
    // Filling happens only on the change from hidden to visible, so showing the window again while
    // it is open does not reset the user's selections. It comes before the base call, so the
    // window appears already filled.
    if (visible && !isVisible()) {
        OnInitDialog();
    }
    // The chart and the applications window go away with this one. They are hidden, not deleted,
    // and the next request reuses them.
    if (!visible && chartWindow != nullptr) {
        chartWindow->hide();
    }
    if (!visible && appsWindow != nullptr) {
        appsWindow->hide();
    }
    QDialog::setVisible(visible);
}

bool CHistoryDlg::OnInitDialog() {
    // A pointer kept from an earlier opening may point into a profile set that has changed
    // since (profiles removed in the Options window), so it never survives an opening.
    currentProfile = nullptr;
    // Everything left from the last opening is cleared first, so a store without entries shows
    // empty selectors and not old ones.
    yearSelector->clear();
    monthSelector->clear();
    dayList->setRowCount(0);
    dayList->setColumnCount(0);

    profileSelector->clear();
    profileCount = 0;
    networkHistories.profiles.clear();
    if (profiles != nullptr) {
        QStringList names;
        profiles->Read([&](const std::vector<Profile>& list) {
            for (const Profile& profile : list) {
                names.append(QString::fromStdString(profile.name));
            }
            // The first profile is the one at selector position 0, which is selected further down.
            if (!list.empty()) {
                currentProfile = &list.front();
            }
        });
        // Taken before the network names are appended, because it marks the border between the two
        // kinds of entry. With two profiles and three networks it is 2: positions 0 and 1 are
        // profiles, 2 to 4 networks.
        profileCount = names.size();
        // The networks' day totals as last saved, after the profiles; none when they were
        // never kept or cannot be read (the window has nothing to say about that).
        if (!dataDirectory.empty()) {
            NetworkTotalsStore store;
            bool missing = false;
            std::vector<NetworkDayRow> rows;
            if (store.OpenReadOnly(dataDirectory, missing).ok &&
                store.Rows({0, 1, 1}, {9999, 12, 31}, rows).ok) {
                networkHistories.profiles = NetworkHistories(rows);
            }
        }
        for (const Profile& network : networkHistories.profiles) {
            names.append(QString::fromStdString(network.name));
        }
        // With no stored profile the first network takes position 0. The pointer is taken after
        // the list has been assigned, since assigning it again would leave the pointer dangling.
        if (currentProfile == nullptr && !networkHistories.profiles.empty()) {
            currentProfile = &networkHistories.profiles.front();
        }
        // Profiles first, then networks, in stored order: Shown relies on this arrangement when it
        // compares a position with profileCount.
        profileSelector->addItems(names);
        if (!names.isEmpty()) {
            profileSelector->setCurrentIndex(0);
        }
    }

    sizeSelector->clear();
    for (const SizeUnit& unit : kSizeUnits) {
        sizeSelector->addItem(QString::fromLatin1(unit.text));
    }
    // The unit must be chosen before FillDayList runs below, which divides its figures by it.
    sizeSelector->setCurrentIndex(kInitialSizeUnit);

    if (currentProfile != nullptr) {
        FillYearSelector(currentProfile);
        FillMonthSelector(currentProfile);
    }

    // The columns were dropped at the start of the opening, and their headers with them, so both
    // are made afresh; each column starts at its design width.
    dayList->setColumnCount(int(kColumns.size()));
    for (int column = 0; column < int(kColumns.size()); ++column) {
        auto* header = new QTableWidgetItem(QString::fromLatin1(kColumns[column].title));
        header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        dayList->setHorizontalHeaderItem(column, header);
        dayList->setColumnWidth(column, kColumns[column].width);
    }
    dayList->setShowGrid(true);

    FillDayList();
    // Hidden before FillPlanLine, which redraws a chart that is still visible.
    if (chartWindow != nullptr) {
        chartWindow->hide();
    }
    FillPlanLine();
    return true;
}

void CHistoryDlg::FillYearSelector(const Profile* profile) {
    if (profile == nullptr || profiles == nullptr) {
        return;
    }
    QStringList years;
    // The Read is here for access to the store while `profile` is followed; the list it passes is
    // not needed.
    Shown()->Read([&](const std::vector<Profile>&) {
        for (const YearHistory& year : profile->years) {
            years.append(QString::number(year.year));
        }
    });
    yearSelector->clear();
    yearSelector->addItems(years);
    // The year stored last is shown; with no entries there is no selection.
    yearSelector->setCurrentIndex(int(years.size()) - 1);
}

// Lists the months of the selected year that hold traffic. It finds the year by the selector's
// position, so it must run after FillYearSelector has filled that selector for the same profile.
void CHistoryDlg::FillMonthSelector(const Profile* profile) {
    if (profile == nullptr || profiles == nullptr) {
        return;
    }
    monthSelector->clear();
    const int yearPosition = yearSelector->currentIndex();
    QStringList months;
    const bool known = Shown()->Read([&](const std::vector<Profile>&) {
        // Positions of the year selector follow the stored order of `years`.
        if (profile->years.empty() || yearPosition < 0 ||
            std::size_t(yearPosition) >= profile->years.size()) {
            return false;
        }
        const YearHistory& year = profile->years[std::size_t(yearPosition)];
        // A month enters once, at its first day with traffic. Positions in the selector are
        // therefore no month numbers: traffic in March and May alone gives positions 0 and 1,
        // which is why other methods go by the month's name.
        for (int month = 0; month < YearHistory::kMonths; ++month) {
            for (const YearHistory::Cell& cell : year.cells[std::size_t(month)]) {
                if (cell.down > 0.0 || cell.up > 0.0) {
                    months.append(QString::fromLatin1(kMonthNames[std::size_t(month)]));
                    break;
                }
            }
        }
        return true;
    });
    // Without a usable year the selector stays empty, as it was cleared above.
    if (!known) {
        return;
    }
    monthSelector->addItems(months);
    // The latest month with traffic; with no entries there is no selection.
    monthSelector->setCurrentIndex(int(months.size()) - 1);
}

void CHistoryDlg::FillDayList() {
    if (profiles == nullptr) {
        return;
    }
    // The list is built from the selectors' texts and looks the profile up again by name, so it
    // does not depend on currentProfile.
    const std::string profileText = SelectedText(*profileSelector).toStdString();
    const std::string monthText = SelectedText(*monthSelector).toStdString();
    const std::string yearText = SelectedText(*yearSelector).toStdString();

    std::size_t month = 0; // January when the text names no month
    for (std::size_t index = 0; index < kMonthNames.size(); ++index) {
        if (monthText == kMonthNames[index]) {
            month = index;
            break;
        }
    }
    const int yearNumber = DialogText::ReadInteger(yearText);

    // Cleared before the lookup, so an unknown profile or year leaves an empty list and not the
    // rows of the previous selection.
    dayList->setRowCount(0);

    const int sizePosition = sizeSelector->currentIndex();
    // The size selector holds a selection from the opening on; bytes if it ever does not.
    const double divisor = sizePosition >= 0 && sizePosition < int(kSizeUnits.size())
                               ? kSizeUnits[std::size_t(sizePosition)].divisor
                               : 1.0;

    // Rows are collected as finished text inside the Read, and table items are made from them once
    // it is over.
    std::vector<Row> rows;
    const bool shown = Shown()->Read([&](const std::vector<Profile>& list) {
        const Profile* profile = FindProfile(list, profileText);
        if (profile == nullptr) {
            return false;
        }
        const YearHistory* year = nullptr;
        for (const YearHistory& candidate : profile->years) {
            if (candidate.year == yearNumber) {
                year = &candidate;
                break;
            }
        }
        if (year == nullptr) {
            return false;
        }
        // Every month has 31 cells; days a month does not have only show when they hold
        // traffic.
        double downSum = 0.0;
        double upSum = 0.0;
        for (int day = 0; day < YearHistory::kDays; ++day) {
            const YearHistory::Cell& cell = year->cells[month][std::size_t(day)];
            if (cell.down > 0.0 || cell.up > 0.0) {
                // Cells count from 0 and days from 1. In MB, cell 4 with 1,500,000 down and
                // 250,000 up gives "5", "1.50", "0.25", "1.75".
                rows.push_back(Row{QString::number(day + 1), Format(cell.down / divisor),
                                   Format(cell.up / divisor),
                                   Format((cell.up + cell.down) / divisor)});
                downSum += cell.down;
                upSum += cell.up;
            }
        }
        // A blank row sets the sums apart from the days. Both rows are selectable like the others,
        // so FillAppList checks that a chosen row really names a day.
        rows.push_back(Row{});
        // The sums are made in bytes and rounded once. Three days of 4,000 bytes each show as 0.00
        // MB, while their total of 12,000 shows as 0.01.
        rows.push_back(Row{QStringLiteral("Total"), Format(downSum / divisor),
                           Format(upSum / divisor), Format((upSum + downSum) / divisor)});
        return true;
    });
    if (!shown) {
        return;
    }

    dayList->setRowCount(int(rows.size()));
    for (int row = 0; row < int(rows.size()); ++row) {
        for (int column = 0; column < int(kColumns.size()); ++column) {
            // The table takes ownership of each item, and the flags set below leave out editing.
            auto* item = new QTableWidgetItem(rows[std::size_t(row)][std::size_t(column)]);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            dayList->setItem(row, column, item);
        }
    }
    // A column keeps its design width while its figures fit and widens to the widest one
    // otherwise (the list then scrolls sideways): a figure is never cut off.
    const QFontMetrics metrics = dayList->fontMetrics();
    for (int column = 0; column < int(kColumns.size()); ++column) {
        int width = kColumns[std::size_t(column)].width;
        for (const Row& row : rows) {
            width = std::max(width,
                             metrics.horizontalAdvance(row[std::size_t(column)]) + 2 * kCellMargin);
        }
        dayList->setColumnWidth(column, width);
    }
    // Brings the last row, the total, into view.
    dayList->scrollToBottom();
}

const ProfileStore* CHistoryDlg::Shown() const {
    // Positions from profileCount on belong to the networks. An empty selection is position -1 and
    // falls to the profile store, which may be null, so callers check `profiles` first.
    return profileSelector->currentIndex() >= profileCount ? &networkHistories : profiles;
}

void CHistoryDlg::OnSelChangeProfile() {
    if (profiles != nullptr) {
        const std::string name = SelectedText(*profileSelector).toStdString();
        // The store is chosen by position and the name is then searched only within it, so a
        // network that shares a profile's name is still found as the network.
        currentProfile = Shown()->Read(
            [&name](const std::vector<Profile>& list) { return FindProfile(list, name); });
    }
    FillYearSelector(currentProfile);
    FillMonthSelector(currentProfile);
    FillDayList();
    FillPlanLine();
}

void CHistoryDlg::OnSelChangeYear() {
    // Another year may have other months with traffic, so the month selector is rebuilt before the
    // list reads it.
    FillMonthSelector(currentProfile);
    FillDayList();
    FillPlanLine();
}

void CHistoryDlg::OnSelChangeMonthOrSize() {
    // A new month or unit changes no selector, only the figures. The plan line is included because
    // it is written in the selected unit.
    FillDayList();
    FillPlanLine();
}

double CHistoryDlg::SelectedDivisor() const {
    const int position = sizeSelector->currentIndex();
    // Falls back to plain bytes without a selection; SelectedUnitName falls back to "B" under the
    // same condition, so figure and unit stay together.
    return position >= 0 && position < int(kSizeUnits.size())
               ? kSizeUnits[std::size_t(position)].divisor
               : 1.0;
}

QString CHistoryDlg::SelectedUnitName() const {
    const int position = sizeSelector->currentIndex();
    return QString::fromLatin1(position >= 0 && position < int(kSizeUnits.size())
                                   ? kSizeUnits[std::size_t(position)].name
                                   : "B");
}

// Refreshes everything below the day list, not just the plan line: the application list and its
// layout follow, and then a chart that is open. Handlers call it last for that reason.
void CHistoryDlg::FillPlanLine() {
    std::optional<DataPlan> plan;
    PlanStatus status;
    const std::optional<CalendarDay> today = CalendarDay::Today();
    if (profiles != nullptr && today) {
        const std::string name = SelectedText(*profileSelector).toStdString();
        Shown()->Read([&](const std::vector<Profile>& list) {
            const Profile* profile = FindProfile(list, name);
            if (profile != nullptr && profile->plan && profile->plan->IsValid()) {
                // The plan is copied and its status worked out while the profile's years can be
                // read; the label needs only these two values afterwards.
                plan = *profile->plan;
                status = PlanStatus::On(*plan, profile->years, *today);
            }
        });
    }
    if (!plan) {
        planLabel->hide();
    } else {
        // The gap text covers the time from the start of the plan period, so the period's first
        // day is passed on.
        planLabel->setText(PlanText(*plan, status, SelectedDivisor(), SelectedUnitName(),
                                    planGaps.InPeriod(status.first)));
        planLabel->show();
    }
    FillAppList();
    // A hidden chart is left alone, since OnChart gives it fresh figures before showing it.
    if (chartWindow != nullptr && chartWindow->isVisible()) {
        chartWindow->SetChart(ShownMonthChart());
    }
}

void CHistoryDlg::PlaceAdditions() {
    // The running lower edge of what has been placed so far; each addition starts below it and
    // moves it down. One is added because a rectangle's bottom() is its last pixel row, not the
    // one after it.
    int bottom = dayList->geometry().bottom() + 1;
    if (planLabel->isVisible()) {
        const int top = bottom + kPlanGap;
        const int height = planLabel->heightForWidth(dayList->width());
        planLabel->setGeometry(dayList->x(), top, dayList->width(), height);
        bottom = top + height;
    }
    const bool offered = appTotals != nullptr && profiles != nullptr;
    for (QWidget* widget :
         std::initializer_list<QWidget*>{breakdownLabel, breakdownSelector, applicationsButton}) {
        widget->setVisible(offered);
    }
    // Position 0 of the selector is "Off", so only a later entry brings up the title and the list.
    const bool listed = offered && breakdownSelector->currentIndex() > 0;
    appTitle->setVisible(listed);
    appList->setVisible(listed);
    // Placed even while hidden, so that every control always has room for its text.
    const int top = bottom + kPlanGap;
    const int height =
        std::max(breakdownSelector->sizeHint().height(), applicationsButton->sizeHint().height());
    // The text with its "&" measured: a little room to spare, never too little.
    const int labelWidth = std::max(
        breakdownLabel->sizeHint().width(),
        breakdownLabel->fontMetrics().horizontalAdvance(breakdownLabel->text()) + kCellMargin);
    const int buttonWidth = applicationsButton->sizeHint().width();
    breakdownLabel->setGeometry(dayList->x(), top, labelWidth, height);
    const int comboX = dayList->x() + labelWidth + kButtonGap;
    const int right = dayList->geometry().right() + 1;
    // The selector takes what is left between its label and the button, but never less than 60
    // pixels.
    breakdownSelector->setGeometry(comboX, top,
                                   std::max(60, right - buttonWidth - kButtonGap - comboX), height);
    applicationsButton->setGeometry(right - buttonWidth, top, buttonWidth, height);
    // The row was placed in either case, but it adds to the window's height only when it is
    // offered.
    if (offered) {
        bottom = top + height;
    }
    if (listed) {
        const int titleTop = bottom + kPlanGap;
        const int titleHeight = appTitle->sizeHint().height();
        appTitle->setGeometry(dayList->x(), titleTop, dayList->width(), titleHeight);
        // Room for at least three rows and at most eight: two rows get the height of three, twenty
        // get the height of eight and scroll. The list must be filled before this method runs.
        const int rowsShown = std::clamp(appList->rowCount(), 3, 8);
        const int listHeight = appList->horizontalHeader()->sizeHint().height() +
                               rowsShown * appList->verticalHeader()->defaultSectionSize() + 4;
        appList->setGeometry(dayList->x(), titleTop + titleHeight, dayList->width(), listHeight);
        bottom = titleTop + titleHeight + listHeight;
    }
    // With nothing added the window returns to its design size. Otherwise only the height changes
    // and never falls below the design's: an edge at 350 in a design 300 high gives 350 + 11 =
    // 361.
    if (bottom == dayList->geometry().bottom() + 1) {
        setFixedSize(designSize);
    } else {
        setFixedSize(designSize.width(), std::max(designSize.height(), bottom + kBottomMargin));
    }
}

void CHistoryDlg::ShowBreakdown(Breakdown breakdown) {
    // Setting the position from code does not raise the selector's signal, so the list is filled
    // by hand. The enumeration's values must follow the order of the selector's entries.
    breakdownSelector->setCurrentIndex(int(breakdown));
    FillAppList();
}

// Settles the span of days first, then fetches the application rows for it and adds the profile's
// own bytes over the same span. Both ways out end in PlaceAdditions, because the height needed
// depends on the result.
void CHistoryDlg::FillAppList() {
    appList->setRowCount(0);
    const Breakdown breakdown = Breakdown(std::max(0, breakdownSelector->currentIndex()));
    const std::optional<CalendarDay> today = CalendarDay::Today();
    const std::string profileName = SelectedText(*profileSelector).toStdString();
    const int yearNumber = DialogText::ReadInteger(SelectedText(*yearSelector).toStdString());
    const QString monthText = SelectedText(*monthSelector);
    // Month numbers count from 1 here. A text that is no month name ends the search at 12 and
    // gives 13, which the check below refuses.
    const int month =
        int(std::find_if(kMonthNames.begin(), kMonthNames.end(),
                         [&](const char* name) { return monthText == QLatin1String(name); }) -
            kMonthNames.begin()) +
        1;
    // Stays empty when there is no span to show; the code after the Read tells the cases apart by
    // it.
    std::optional<CalendarDay> first;
    CalendarDay last;
    QString title;
    AppBreakdown::Bytes bytes;
    if (appTotals != nullptr && profiles != nullptr && breakdown != Breakdown::Off) {
        profiles->Read([&](const std::vector<Profile>& list) {
            const Profile* profile = FindProfile(list, profileName);
            if (profile == nullptr) {
                return;
            }
            if (breakdown == Breakdown::PlanPeriod) {
                if (profile->plan && profile->plan->IsValid() && today) {
                    const PlanStatus status =
                        PlanStatus::On(*profile->plan, profile->years, *today);
                    // The figures run up to today, while the title names the whole period
                    // including the days still to come.
                    first = status.first;
                    last = *today;
                    title = QStringLiteral("Plan period %1 to %2 by application")
                                .arg(Iso(status.first), Iso(status.last));
                }
            } else if (month <= 12 && !monthText.isEmpty()) {
                // The whole month is the starting point, which a selected day may narrow below:
                // February 2024 runs from 1 to 29.
                first = CalendarDay{yearNumber, month, 1};
                last = CalendarDay{yearNumber, month, CalendarDay::DaysInMonth(yearNumber, month)};
                title = QStringLiteral("%1 %2 by application").arg(monthText).arg(yearNumber);
                // A table can keep a current row with nothing selected, so the selection is
                // checked as well; otherwise a day the user has deselected would still count.
                const int row = dayList->currentRow();
                const QTableWidgetItem* chosen = row >= 0 && !dayList->selectedItems().isEmpty()
                                                     ? dayList->item(row, 0)
                                                     : nullptr;
                const int day =
                    chosen != nullptr ? DialogText::ReadInteger(chosen->text().toStdString()) : 0;
                // Only a day that the month really has narrows the span. A row for day 31 in
                // April, which the list shows when that cell holds traffic, leaves the whole
                // month.
                if (day >= 1 && day <= CalendarDay::DaysInMonth(yearNumber, month)) {
                    first = last = CalendarDay{yearNumber, month, day};
                    title = QStringLiteral("%1 by application").arg(Iso(*first));
                }
            }
            if (first) {
                // Taken over the same days as the application rows below, so that both describe
                // the same traffic when AppBreakdown::Of sets one against the other.
                bytes = AppBreakdown::ProfileBytes(profile->years, *first, last);
            }
        });
    }
    if (!first) {
        appTitle->setText(breakdown == Breakdown::PlanPeriod
                              ? QStringLiteral("This profile has no plan")
                              : QString());
        // The layout is still needed here: the plan line above may have appeared or gone, and the
        // list has just been emptied.
        PlaceAdditions();
        return;
    }
    std::vector<AppDayRow> rows;
    appTotals->DayRows(profileName, *first, last, rows);
    const std::vector<AppTotal> totals = AppBreakdown::Of(rows, bytes.download, bytes.upload);
    const double divisor = SelectedDivisor();
    std::vector<std::array<QString, 4>> lines;
    std::uint64_t down = 0;
    std::uint64_t up = 0;
    for (const AppTotal& total : totals) {
        lines.push_back(
            {QString::fromStdString(total.name), Format(double(total.download) / divisor),
             Format(double(total.upload) / divisor), Format(double(total.Total()) / divisor)});
        // Added up in whole bytes, so the closing line is rounded once and not built from rounded
        // figures.
        down += total.download;
        up += total.upload;
    }
    lines.push_back({QStringLiteral("Total"), Format(double(down) / divisor),
                     Format(double(up) / divisor), Format(double(down + up) / divisor)});
    appTitle->setText(title + QStringLiteral(" (") + SelectedUnitName() + u')');
    appList->setRowCount(int(lines.size()));
    for (int row = 0; row < int(lines.size()); ++row) {
        for (int column = 0; column < 4; ++column) {
            auto* item = new QTableWidgetItem(lines[std::size_t(row)][std::size_t(column)]);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            // The last line is the sum and has no entry in `totals`. With two applications, rows 0
            // and 1 carry their key and row 2 carries none; without the check the index would run
            // past the end.
            if (column == 0 && row + 1 < int(lines.size())) {
                item->setData(Qt::UserRole, QString::fromStdString(totals[std::size_t(row)].app));
            }
            appList->setItem(row, column, item);
        }
    }
    // The name column takes what three columns of 80 pixels leave, less 4: a list 345 wide gives
    // it 101.
    appList->setColumnWidth(0, dayList->width() - 3 * 80 - 4);
    for (int column = 1; column < 4; ++column) {
        appList->setColumnWidth(column, 80);
    }
    // Comes last because the list's height is worked out from the rows just set.
    PlaceAdditions();
}

void CHistoryDlg::OnApplications() {
    if (profiles == nullptr) {
        return;
    }
    if (appsWindow == nullptr) {
        // A child of this window, so that it takes input while this one runs modally.
        appsWindow = new AppsWindow(*profiles, appTotals, this);
        appsWindow->setWindowFlag(Qt::Window);
    }
    // Called at every opening, so the window follows the profile selected here. A name the profile
    // store does not have, such as a network's, makes it choose the first profile.
    appsWindow->ShowProfile(SelectedText(*profileSelector).toStdString());
    appsWindow->show();
    appsWindow->raise();
}

void CHistoryDlg::OnRatePass() {
    // Null until the user first asks for the window; once it exists, it ignores passes while it is
    // hidden.
    if (appsWindow != nullptr) {
        appsWindow->OnRatePass();
    }
}

// Collects the chart's figures by value, so the result no longer depends on the store or the
// selectors. Both the chart window and the picture export use it and so draw the same month in the
// same unit.
MonthChart CHistoryDlg::ShownMonthChart() const {
    MonthChart::Data data;
    data.divisor = SelectedDivisor();
    data.unit = SelectedUnitName();
    const QString profileName = SelectedText(*profileSelector);
    const QString monthText = SelectedText(*monthSelector);
    const QString yearText = SelectedText(*yearSelector);
    // Counts from 0, unlike the month in FillAppList, because it is used as an index into the
    // year's cells. A text that is no month name gives 12, which is refused below.
    const int month =
        int(std::find_if(kMonthNames.begin(), kMonthNames.end(),
                         [&](const char* name) { return monthText == QLatin1String(name); }) -
            kMonthNames.begin());
    const int yearNumber = DialogText::ReadInteger(yearText.toStdString());
    // Without a month to draw, the chart carries only the profile's name, the unit and no days.
    if (profiles == nullptr || month >= int(kMonthNames.size()) || yearText.isEmpty()) {
        data.title = profileName;
        return MonthChart(std::move(data));
    }
    data.title = QStringLiteral("%1 - %2 %3").arg(profileName, monthText, yearText);
    // The month's own days, and the cells beyond them that the list shows when they hold
    // traffic.
    int days = CalendarDay::DaysInMonth(yearNumber, month + 1);
    const std::optional<CalendarDay> today = CalendarDay::Today();
    return Shown()->Read([&](const std::vector<Profile>& list) {
        const Profile* profile = FindProfile(list, profileName.toStdString());
        if (profile == nullptr) {
            return MonthChart(std::move(data));
        }
        for (const YearHistory& year : profile->years) {
            if (year.year != yearNumber) {
                continue;
            }
            const auto& cells = year.cells[std::size_t(month)];
            // April starts with 30 days; traffic in cell 30, the 31st, raises the count to 31. The
            // last such cell decides, so days without traffic before it are kept too.
            for (int day = days; day < YearHistory::kDays; ++day) {
                if (cells[std::size_t(day)].down > 0.0 || cells[std::size_t(day)].up > 0.0) {
                    days = day + 1;
                }
            }
            data.down.assign(std::size_t(days), 0.0);
            data.up.assign(std::size_t(days), 0.0);
            for (int day = 0; day < days; ++day) {
                // Bytes, not divided yet: the divisor travels beside them in the same data. Index
                // 0 is the first of the month.
                data.down[std::size_t(day)] = cells[std::size_t(day)].down;
                data.up[std::size_t(day)] = cells[std::size_t(day)].up;
            }
            break;
        }
        if (profile->plan && profile->plan->IsValid() && today) {
            const PlanStatus status = PlanStatus::On(*profile->plan, profile->years, *today);
            // Both ends count, hence the added 1: 1 June to 30 June differ by 29 and make 30 days,
            // so an allowance of 300 GB gives 10 GB a day. The period is the one today lies in,
            // whichever month is shown.
            const double periodDays = double(status.last.Serial() - status.first.Serial() + 1);
            data.allowancePerDay = double(profile->plan->limitBytes) / periodDays;
            data.dailyToLast = status.dailyToLast;
        }
        return MonthChart(std::move(data));
    });
}

void CHistoryDlg::OnChart() {
    const bool first = chartWindow == nullptr;
    if (first) {
        chartWindow = new ChartWindow(this);
    }
    // Set before the window is shown, so it never opens with the figures of an earlier selection.
    chartWindow->SetChart(ShownMonthChart());
    // Only the first opening chooses the place; later ones leave the window where it is.
    if (first) {
        // Beside the History window, never over its list.
        chartWindow->move(frameGeometry().topRight() + QPoint(kButtonGap, 0));
    }
    chartWindow->show();
    chartWindow->raise();
}

void CHistoryDlg::OnExport() {
    // Goes into the dialog as the filter to start with and comes back as the one the user picked.
    QString chosen = kCsvShownFilter;
    const QString filters =
        QStringList{kCsvShownFilter, kCsvAllFilter, kPngFilter, kSvgFilter}.join(
            QStringLiteral(";;"));
    const QString path = askSaveFile ? askSaveFile(this, filters, &chosen)
                                     : QFileDialog::getSaveFileName(this, QStringLiteral("Export"),
                                                                    QString(), filters, &chosen);
    // An empty path means that the user cancelled, and nothing is written.
    if (!path.isEmpty()) {
        ExportTo(path, chosen);
    }
}

// Settles the type and name first, builds the whole content, and then writes it through a file
// that takes its final name only at the end. Each failure after that goes through `fail`, which
// tells the user and returns false.
bool CHistoryDlg::ExportTo(const QString& chosenPath, const QString& filter) {
    QString path = chosenPath;
    const QString suffix = QFileInfo(path).suffix().toLower();
    ExportType type = filter == kPngFilter   ? ExportType::Png
                      : filter == kSvgFilter ? ExportType::Svg
                                             : ExportType::Csv;
    // A known suffix wins over the filter, so "june.png" becomes a picture even with a CSV filter.
    // Without a suffix the filter's own is added: "june" with the SVG filter gives "june.svg".
    // With another suffix, such as "june.txt", the name stays and the filter decides.
    if (suffix == QLatin1String("csv")) {
        type = ExportType::Csv;
    } else if (suffix == QLatin1String("png")) {
        type = ExportType::Png;
    } else if (suffix == QLatin1String("svg")) {
        type = ExportType::Svg;
    } else if (suffix.isEmpty()) {
        path += type == ExportType::Png   ? QStringLiteral(".png")
                : type == ExportType::Svg ? QStringLiteral(".svg")
                                          : QStringLiteral(".csv");
    }
    // Sees `path` by reference, so the message names the file with the suffix that was added to
    // it.
    const auto fail = [&](const QString& reason) {
        ErrorBox::Show(this, QStringLiteral("Could not export to %1: %2").arg(path, reason));
        return false;
    };

    // Everything to write is made before the file is touched.
    QByteArray csv;
    std::optional<MonthChart> chart;
    if (type == ExportType::Csv) {
        std::vector<ProfileCopy> copies;
        if (profiles != nullptr) {
            const std::string shown = SelectedText(*profileSelector).toStdString();
            Shown()->Read([&](const std::vector<Profile>& list) {
                // "All" means all entries of the store on show: with a network selected, all
                // networks. A ".csv" name typed under a picture filter exports the shown entry
                // alone.
                if (filter == kCsvAllFilter) {
                    for (const Profile& profile : list) {
                        // Copies let the report be put together after the Read has ended.
                        copies.push_back(CopyOfProfile(profile));
                    }
                } else if (const Profile* profile = FindProfile(list, shown)) {
                    copies.push_back(CopyOfProfile(*profile));
                }
            });
        }
        // The whole history: the first stored year's first day to the last one's last.
        std::int32_t firstYear = 0;
        std::int32_t lastYear = -1;
        for (const ProfileCopy& copy : copies) {
            for (const YearHistory& year : copy.years) {
                // The starting values 0 and -1 mark "no year yet", so the first year found sets
                // both ends. Years 2023 and 2022 give 2023 to 2023 and then 2022 to 2023; stored
                // order does not matter.
                firstYear = lastYear < firstYear ? year.year : std::min(firstYear, year.year);
                lastYear = std::max(lastYear, year.year);
            }
        }
        if (lastYear < firstYear) {
            firstYear = lastYear = 1970; // no day counted: the header line alone
        }
        const std::string text =
            CsvReport(copies, CalendarDay{firstYear, 1, 1}, CalendarDay{lastYear, 12, 31});
        csv = QByteArray::fromStdString(text);
    } else {
        chart = ShownMonthChart();
    }

    // The data goes to a temporary file that replaces the target only on commit, so an early
    // return below leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return fail(file.errorString());
    }
    switch (type) {
    case ExportType::Csv:
        if (file.write(csv) != csv.size()) {
            return fail(file.errorString());
        }
        break;
    case ExportType::Png: {
        // At the window's pixel ratio: a 200 % desktop gets a picture as sharp as its screen.
        const QImage image = chart->Render(MonthChart::kDefaultSize, devicePixelRatioF());
        // The format is named outright because the path may carry a suffix that says nothing about
        // it.
        QImageWriter writer(&file, "png");
        if (!writer.write(image)) {
            return fail(writer.errorString());
        }
        break;
    }
    case ExportType::Svg: {
        QSvgGenerator generator;
        generator.setOutputDevice(&file);
        // Size and view box are equal, so one unit in the painting is one unit in the picture.
        generator.setSize(MonthChart::kDefaultSize.toSize());
        generator.setViewBox(QRectF(QPointF(0, 0), MonthChart::kDefaultSize));
        generator.setTitle(chart->Figures().title);
        QPainter painter;
        if (!painter.begin(&generator)) {
            return fail(QStringLiteral("the picture could not be drawn"));
        }
        chart->Paint(painter, MonthChart::kDefaultSize);
        // The generator writes its document out when painting ends, so this must come before the
        // commit.
        painter.end();
        break;
    }
    }
    // Puts the finished file in place. It also fails when an earlier write did, so an error that
    // showed only late is still reported.
    if (!file.commit()) {
        return fail(file.errorString());
    }
    return true;
}

void CHistoryDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The scroll made in FillDayList came before the window was shown; it is repeated now that the
    // list has its place on the screen.
    dayList->scrollToBottom();
}

void CHistoryDlg::keyPressEvent(QKeyEvent* event) {
    // Enter on the number pad arrives with the keypad modifier, so that one is let through; with
    // Shift, Ctrl or Alt held the key goes to the base class.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            accept();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}
