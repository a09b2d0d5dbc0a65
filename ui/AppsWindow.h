#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "ui/DesktopApps.h"

class AppTotalsSource;
class ProfileStore;
class QComboBox;
class QLabel;
class QTableWidget;

// The "Applications" window: for the chosen profile, one row per application that sent or
// received its traffic, with its icon and name, its rates in the last pass of the rate meter,
// and its totals today and over the plan period (this month without a plan), largest period
// total first; the row "Unattributed" holds the rest, so the rows add up to the profile's own
// totals. Not modal; it reads values only (the profiles through the store's Read, the
// application totals through AppTotalsSource) and holds no lock. UI thread.
class AppsWindow final : public QDialog {
    Q_OBJECT
  public:
    // `profiles` and `source` are borrowed; `source` may be null (no per-application totals
    // this run: the window says so).
    AppsWindow(ProfileStore& profiles, AppTotalsSource* source, QWidget* parent = nullptr);

    // Fills the profile selector afresh, choosing `profile` (by name; the first one when no
    // profile has it), and the list.
    void ShowProfile(const std::string& profile);
    // Refills the list from the current values, keeping the selected application selected.
    void Refill();
    // Each pass of the rate meter: refills while the window shows.
    void OnRatePass();

    // One row as shown, in bytes (rates in bytes per pass).
    struct Row {
        std::string app;
        QString name;
        std::uint64_t rateDown = 0;
        std::uint64_t rateUp = 0;
        std::uint64_t today = 0;  // download and upload
        std::uint64_t period = 0; // download and upload
    };
    const std::vector<Row>& Rows() const { return rows; }
    QTableWidget* List() const { return list; }
    QLabel* PeriodLabel() const { return periodLabel; }

  private:
    ProfileStore& profiles;
    AppTotalsSource* source = nullptr;
    DesktopApps names;
    QComboBox* profileSelector = nullptr;
    QTableWidget* list = nullptr;
    QLabel* periodLabel = nullptr;
    std::vector<Row> rows;
};
