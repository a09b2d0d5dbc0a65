#pragma once

#include <QDialog>

class Profile;
class ProfileStore;
class QComboBox;
class QKeyEvent;
class QShowEvent;
class QTableWidget;

// The "Activity History" window (resource 138): one profile's day totals for a chosen year and
// month, with a month total, in a chosen decimal size unit. It only reads the profiles, always
// under the store's lock; what it shows is the state at the last refill.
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

    // The shared profile set; not owned. Set by the main window before every opening.
    ProfileStore* profiles = nullptr;
    // The profile whose years and months the selectors show: an element of `profiles`, not
    // owned, only dereferenced under the store's lock. Reset at every opening.
    const Profile* currentProfile = nullptr;

  protected:
    // No push buttons: Enter closes the window as OK would, Escape as Cancel.
    void keyPressEvent(QKeyEvent* event) override;
    // The list is first filled before the window has its final geometry; the scroll to the
    // Total row is repeated once it is shown.
    void showEvent(QShowEvent* event) override;

  private:
    QComboBox* profileSelector = nullptr; // 1036
    QComboBox* yearSelector = nullptr;    // 1040
    QComboBox* monthSelector = nullptr;   // 1041
    QComboBox* sizeSelector = nullptr;    // 1042
    QTableWidget* dayList = nullptr;      // 1038
};
