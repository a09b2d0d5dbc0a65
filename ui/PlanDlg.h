#pragma once

#include <optional>
#include <string>

#include <QDialog>

#include "storage/CalendarDay.h"
#include "storage/DataPlan.h"
#include "ui/ByteAmount.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

// The "Plan" window of the Profiles page: whether the selected profile has a data plan and its
// values. OK keeps the window open and says what is wrong (in the window, under the controls)
// until the values make a valid plan; then `result` holds what the profile is to carry.
class PlanDlg final : public QDialog {
    Q_OBJECT
  public:
    explicit PlanDlg(QWidget* parent = nullptr);

    // Shows `plan` for the profile `profileName` (none: "No plan" over the defaults). `today`
    // picks the period in progress: "already used" shows the plan's figure only when it
    // belongs to that period, and is stored for it at OK.
    void SetPlan(const std::string& profileName, const std::optional<DataPlan>& plan,
                 CalendarDay today);
    // The controls' values as what the profile is to carry; false with `problem` set to the
    // message when they make no valid plan.
    bool ReadPlan(std::optional<DataPlan>& plan, QString& problem) const;
    // OK: stores the values in `result` and closes the window, or shows the problem.
    void OnOK();

    std::optional<DataPlan> result;

    static constexpr const char* kZeroAllowance =
        "The allowance must be more than 0: a plan of 0 bytes would be used up at once";
    static constexpr const char* kUnreadableAllowance =
        "The allowance must be a number such as 50 or 12.5 (whole bytes, at most 18,000,000,000 "
        "GB)";
    static constexpr const char* kUnreadableUsed =
        "\"Already used\" must be a number such as 0 or 12.3 (whole bytes, at most "
        "18,000,000,000 GB)";

    // The controls, children of the window (Qt parent ownership); tests set them directly.
    QRadioButton* noPlan = nullptr;
    QRadioButton* hasPlan = nullptr;
    QRadioButton* monthly = nullptr;
    QRadioButton* everyDays = nullptr;
    QSpinBox* startDay = nullptr;   // 1..31
    QSpinBox* lengthDays = nullptr; // 1..3660
    QDateEdit* firstStart = nullptr;
    QLineEdit* limitValue = nullptr;
    QComboBox* limitUnit = nullptr;  // positions: ByteAmount::Unit
    QComboBox* counted = nullptr;    // 0: download and upload, 1: download only
    QSpinBox* warnPercent = nullptr; // 1..99
    QLineEdit* usedValue = nullptr;
    QComboBox* usedUnit = nullptr;
    // What is done at the allowance, positions as DataPlan::AtAllowance: only notify, mark the
    // network metered until the next period, run the command in `command`.
    QComboBox* atAllowance = nullptr;
    QLineEdit* command = nullptr;  // enabled only for "Run a command"
    QLabel* problemText = nullptr; // empty and hidden while nothing is wrong

  private:
    // Enables the plan's controls only with "A plan", the period's own controls only for it.
    void EnableControls();

    CalendarDay today{};
};
