#pragma once

#include <functional>

#include <QDialog>
#include <QSize>
#include <QString>

#include "storage/CountingSpans.h"
#include "storage/ProfileStore.h"
#include "ui/MonthChart.h"

class AppTotalsSource;
class AppsWindow;
class ChartWindow;
class Profile;
class ProfileStore;
class QComboBox;
class QKeyEvent;
class QLabel;
class QPushButton;
class QShowEvent;
class QTableWidget;

// The "Activity History" window (resource 138): one profile's day totals for a chosen year and
// month, with a month total, in a chosen decimal size unit. It only reads the profiles, always
// through the store's Read (under its lock); what it shows is the state at the last refill.
// After the profiles the profile selector offers the networks' day totals as last saved
// ("Network: Home", read from the data directory's networks.sqlite at each opening), shown
// the same way and read only.
class CHistoryDlg final : public QDialog {
    Q_OBJECT
  public:
    explicit CHistoryDlg(QWidget* parent = nullptr);

    // Runs OnInitDialog each time the window is about to be shown (exec() and show() alike),
    // so every opening starts from empty controls.
    void setVisible(bool visible) override;

    bool OnInitDialog();
    // Year and month selectors for `profile`; a null profile leaves the selector unchanged.
    void FillYearSelector(const Profile* profile);
    void FillMonthSelector(const Profile* profile);
    void FillDayList();

    // Selection changes of the profile (1036), year (1040), month (1041) and size (1042)
    // selectors.
    void OnSelChangeProfile();
    void OnSelChangeYear();
    void OnSelChangeMonthOrSize();

    // Beyond the design's controls: the shown profile's data plan on a line below the list
    // (the window grows by that line while it shows), a chart of the shown month in a window
    // of its own, and an export of the day totals as CSV or of the chart as PNG or SVG.
    void OnChart();
    void OnExport();
    // What the file chooser offers; the chosen filter picks the file type (unless the name
    // ends in .csv, .png or .svg) and, for CSV, the shown profile or all of them.
    static const QString kCsvShownFilter;
    static const QString kCsvAllFilter;
    static const QString kPngFilter;
    static const QString kSvgFilter;
    // Writes `path` as `filter` asks (the name's suffix decides the type when it is one of
    // the offered ones). A failure is shown in an "Error" box naming the file and the reason;
    // an existing file is then left as it was.
    bool ExportTo(const QString& path, const QString& filter);
    // The chart of the shown month (empty days when nothing is shown).
    MonthChart ShownMonthChart() const;
    QLabel* PlanLabel() const { return planLabel; }

    // The breakdown by application (only with `appTotals`): off, the shown month (the day
    // chosen in the list instead, when one is), or the plan period; a list of the
    // applications' totals in the selected unit, Unattributed included, and their total,
    // which equals the day's, the month's or the period's. The "Applications..." button opens
    // the Applications window on the shown profile.
    enum class Breakdown { Off, Month, PlanPeriod };
    void ShowBreakdown(Breakdown breakdown);
    QTableWidget* AppList() const { return appList; }
    QLabel* AppListTitle() const { return appTitle; }
    AppsWindow* Applications() const { return appsWindow; }
    void OnApplications();
    // A pass of the rate meter: the Applications window opened from here refreshes.
    void OnRatePass();
    ChartWindow* Chart() const { return chartWindow; }

    // Asks for the file to write and the filter chosen; an empty name is a cancel. The
    // desktop's own save dialog unless tests replace it.
    using SaveFileAsker =
        std::function<QString(QWidget* parent, const QString& filters, QString* chosenFilter)>;
    void SetSaveFileAskerForTesting(SaveFileAsker asker) { askSaveFile = std::move(asker); }

    // The shared profile set; not owned. Set by the main window before every opening.
    ProfileStore* profiles = nullptr;
    // The profile whose years and months the selectors show: an element of `profiles`, not
    // owned, only dereferenced inside the store's Read. Reset at every opening.
    const Profile* currentProfile = nullptr;
    // The data directory whose networks.sqlite the networks are read from; empty: none are
    // offered. Set by the main window.
    std::string dataDirectory;
    // When Ratewick was counting, as of the opening (its record not owned), for the plan
    // line's "did not run"; nothing is said while it knows nothing. Set by the main window
    // before every opening: a window left open for hours must not count its own time as a gap.
    PlanGaps planGaps;
    // The per-application totals; null when none are kept this run (no breakdown is offered).
    // Not owned. Set by the main window before every opening.
    AppTotalsSource* appTotals = nullptr;

  protected:
    // No push buttons: Enter closes the window as OK would, Escape as Cancel.
    void keyPressEvent(QKeyEvent* event) override;
    // The list is first filled before the window has its final geometry; the scroll to the
    // Total row is repeated once it is shown.
    void showEvent(QShowEvent* event) override;

  private:
    // The store the selected entry is read from: `profiles`, or for a network the networks'.
    const ProfileStore* Shown() const;
    // The networks offered after the profiles, as profiles (NetworkHistories); this window's
    // own, filled at each opening while nothing else reads it.
    ProfileStore networkHistories;
    int profileCount = 0; // entries of the profile selector that are profiles

    QComboBox* profileSelector = nullptr; // 1036
    QComboBox* yearSelector = nullptr;    // 1040
    QComboBox* monthSelector = nullptr;   // 1041
    QComboBox* sizeSelector = nullptr;    // 1042
    QTableWidget* dayList = nullptr;      // 1038

    // Shows or hides the plan line for the selected profile and sizes the window to it.
    void FillPlanLine();
    // Refills the breakdown list and places the additions below the day list.
    void FillAppList();
    void PlaceAdditions();
    // The selected unit: bytes per unit and its short name.
    double SelectedDivisor() const;
    QString SelectedUnitName() const;

    QPushButton* chartButton = nullptr;
    QPushButton* exportButton = nullptr;
    QLabel* planLabel = nullptr;
    ChartWindow* chartWindow = nullptr; // a child window, owned through Qt's parent ownership
    QLabel* breakdownLabel = nullptr;
    QComboBox* breakdownSelector = nullptr;
    QPushButton* applicationsButton = nullptr;
    QLabel* appTitle = nullptr;
    QTableWidget* appList = nullptr;
    AppsWindow* appsWindow = nullptr; // a child window, owned through Qt's parent ownership
    QSize designSize;
    SaveFileAsker askSaveFile;
};
