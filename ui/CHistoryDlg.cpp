#include "CHistoryDlg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QShowEvent>
#include <QTableWidget>

#include "ControlLook.h"
#include "DialogBuilder.h"
#include "DialogText.h"
#include "Profile.h"
#include "ProfileStore.h"
#include "ResourceIds.h"

namespace {

struct SizeUnit {
    const char* text;
    double divisor; // bytes per unit, decimal multiples
};
constexpr std::array<SizeUnit, 4> kSizeUnits = {{
    {"Bytes (B)", 1.0},
    {"Kilobytes (KB)", 1000.0},
    {"Megabytes (MB)", 1000000.0},
    {"Gigabytes (GB)", 1000000000.0},
}};
constexpr int kInitialSizeUnit = 2;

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
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return QString::fromLatin1(text);
}

// First profile in stored order whose name has the same bytes; the caller holds the lock.
const Profile* FindProfile(const ProfileStore& store, const std::string& name) {
    for (const Profile& profile : store.profiles) {
        if (profile.name == name) {
            return &profile;
        }
    }
    return nullptr;
}

using Row = std::array<QString, 4>;

} // namespace

CHistoryDlg::CHistoryDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Activity History"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    DialogBuilder::Build(*this, ResourceId::HistoryDialog);
    ControlLook::ComboBoxes(*this);

    profileSelector = DialogBuilder::Control<QComboBox>(*this, 1036);
    yearSelector = DialogBuilder::Control<QComboBox>(*this, 1040);
    monthSelector = DialogBuilder::Control<QComboBox>(*this, 1041);
    sizeSelector = DialogBuilder::Control<QComboBox>(*this, 1042);
    dayList = DialogBuilder::Control<QTableWidget>(*this, 1038);

    // "September" needs a few pixels more than the resource's 51 du at the Linux stand-in for
    // the dialog font: the month selector grows into the free space before the year selector.
    int monthWidth = monthSelector->width();
    for (const char* month : kMonthNames) {
        monthWidth = std::max(
            monthWidth, ControlLook::ComboWidthFor(*monthSelector, QString::fromLatin1(month)));
    }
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

    connect(profileSelector, &QComboBox::activated, this, [this] { OnSelChangeProfile(); });
    connect(yearSelector, &QComboBox::activated, this, [this] { OnSelChangeYear(); });
    connect(monthSelector, &QComboBox::activated, this, [this] { OnSelChangeMonthOrSize(); });
    connect(sizeSelector, &QComboBox::activated, this, [this] { OnSelChangeMonthOrSize(); });
}

void CHistoryDlg::setVisible(bool visible) {
    if (visible && !isVisible()) {
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

bool CHistoryDlg::OnInitDialog() {
    // A pointer kept from an earlier opening may point into a profile set that has changed
    // since (profiles removed in the Options window), so it never survives an opening.
    currentProfile = nullptr;
    yearSelector->clear();
    monthSelector->clear();
    dayList->setRowCount(0);
    dayList->setColumnCount(0);

    profileSelector->clear();
    if (profiles != nullptr) {
        QStringList names;
        {
            std::lock_guard<std::mutex> guard(profiles->lock);
            for (const Profile& profile : profiles->profiles) {
                names.append(QString::fromStdString(profile.name));
            }
            if (!profiles->profiles.empty()) {
                currentProfile = &profiles->profiles.front();
            }
        }
        profileSelector->addItems(names);
        if (!names.isEmpty()) {
            profileSelector->setCurrentIndex(0);
        }
    }

    sizeSelector->clear();
    for (const SizeUnit& unit : kSizeUnits) {
        sizeSelector->addItem(QString::fromLatin1(unit.text));
    }
    sizeSelector->setCurrentIndex(kInitialSizeUnit);

    if (currentProfile != nullptr) {
        FillYearSelector(currentProfile);
        FillMonthSelector(currentProfile);
    }

    dayList->setColumnCount(int(kColumns.size()));
    for (int column = 0; column < int(kColumns.size()); ++column) {
        auto* header = new QTableWidgetItem(QString::fromLatin1(kColumns[column].title));
        header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        dayList->setHorizontalHeaderItem(column, header);
        dayList->setColumnWidth(column, kColumns[column].width);
    }
    dayList->setShowGrid(true);

    FillDayList();
    return true;
}

void CHistoryDlg::FillYearSelector(const Profile* profile) {
    if (profile == nullptr || profiles == nullptr) {
        return;
    }
    QStringList years;
    {
        std::lock_guard<std::mutex> guard(profiles->lock);
        for (const YearHistory& year : profile->years) {
            years.append(QString::number(year.year));
        }
    }
    yearSelector->clear();
    yearSelector->addItems(years);
    // The year stored last is shown; with no entries there is no selection.
    yearSelector->setCurrentIndex(int(years.size()) - 1);
}

void CHistoryDlg::FillMonthSelector(const Profile* profile) {
    if (profile == nullptr || profiles == nullptr) {
        return;
    }
    monthSelector->clear();
    const int yearPosition = yearSelector->currentIndex();
    QStringList months;
    {
        std::lock_guard<std::mutex> guard(profiles->lock);
        // Positions of the year selector follow the stored order of `years`.
        if (profile->years.empty() || yearPosition < 0 ||
            std::size_t(yearPosition) >= profile->years.size()) {
            return;
        }
        const YearHistory& year = profile->years[std::size_t(yearPosition)];
        for (int month = 0; month < YearHistory::kMonths; ++month) {
            for (const YearHistory::Cell& cell : year.cells[std::size_t(month)]) {
                if (cell.down > 0.0 || cell.up > 0.0) {
                    months.append(QString::fromLatin1(kMonthNames[std::size_t(month)]));
                    break;
                }
            }
        }
    }
    monthSelector->addItems(months);
    // The latest month with traffic; with no entries there is no selection.
    monthSelector->setCurrentIndex(int(months.size()) - 1);
}

void CHistoryDlg::FillDayList() {
    if (profiles == nullptr) {
        return;
    }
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

    dayList->setRowCount(0);

    const int sizePosition = sizeSelector->currentIndex();
    // The size selector holds a selection from the opening on; bytes if it ever does not.
    const double divisor = sizePosition >= 0 && sizePosition < int(kSizeUnits.size())
                               ? kSizeUnits[std::size_t(sizePosition)].divisor
                               : 1.0;

    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> guard(profiles->lock);
        const Profile* profile = FindProfile(*profiles, profileText);
        if (profile == nullptr) {
            return;
        }
        const YearHistory* year = nullptr;
        for (const YearHistory& candidate : profile->years) {
            if (candidate.year == yearNumber) {
                year = &candidate;
                break;
            }
        }
        if (year == nullptr) {
            return;
        }
        // Every month has 31 cells; days a month does not have only show when they hold
        // traffic.
        double downSum = 0.0;
        double upSum = 0.0;
        for (int day = 0; day < YearHistory::kDays; ++day) {
            const YearHistory::Cell& cell = year->cells[month][std::size_t(day)];
            if (cell.down > 0.0 || cell.up > 0.0) {
                rows.push_back(Row{QString::number(day + 1), Format(cell.down / divisor),
                                   Format(cell.up / divisor),
                                   Format((cell.up + cell.down) / divisor)});
                downSum += cell.down;
                upSum += cell.up;
            }
        }
        rows.push_back(Row{});
        rows.push_back(Row{QStringLiteral("Total"), Format(downSum / divisor),
                           Format(upSum / divisor), Format((upSum + downSum) / divisor)});
    }

    dayList->setRowCount(int(rows.size()));
    for (int row = 0; row < int(rows.size()); ++row) {
        for (int column = 0; column < int(kColumns.size()); ++column) {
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
    dayList->scrollToBottom();
}

void CHistoryDlg::OnSelChangeProfile() {
    if (profiles != nullptr) {
        const std::string name = SelectedText(*profileSelector).toStdString();
        std::lock_guard<std::mutex> guard(profiles->lock);
        currentProfile = FindProfile(*profiles, name);
    }
    FillYearSelector(currentProfile);
    FillMonthSelector(currentProfile);
    FillDayList();
}

void CHistoryDlg::OnSelChangeYear() {
    FillMonthSelector(currentProfile);
    FillDayList();
}

void CHistoryDlg::OnSelChangeMonthOrSize() {
    FillDayList();
}

void CHistoryDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    dayList->scrollToBottom();
}

void CHistoryDlg::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            accept();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}
