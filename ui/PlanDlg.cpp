/*
 * Builds the window in which a data plan is edited and carries values between the plan and the
 * controls. The constructor creates and wires the controls, then fills them through SetPlan, so a
 * later SetPlan only replaces values. ReadPlan goes the other way, and OnOK puts what it read in
 * `result` before closing. Both directions use `today`, kept by SetPlan, to tell which period the
 * already-used figure belongs to. EnableControls runs on changes of the radio buttons and the
 * action list, also in the middle of SetPlan, and so relies on nothing but the controls' present
 * state.
 */
#include "ui/PlanDlg.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "storage/PlanStatus.h"

namespace {

// Longest figure the amount fields take: 2^64 - 1 bytes is 20 digits in MB with 6 decimals.
constexpr int kAmountChars = 28;

// An impossible day becomes an invalid QDate, which QDateEdit::setDate ignores: the field then
// keeps the date it had.
QDate ToQDate(CalendarDay day) {
    return QDate(int(day.year), day.month, day.day);
}

CalendarDay FromQDate(QDate date) {
    return CalendarDay{std::int32_t(date.year()), date.month(), date.day()};
}

QComboBox* UnitSelector(QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->addItem(QStringLiteral("MB")); // ByteAmount::Unit::MB
    combo->addItem(QStringLiteral("GB")); // ByteAmount::Unit::GB
    return combo;
}

// Takes over widgets made without a parent: each becomes a child of the row, and the row of
// `parent`, so Qt deletes them with the window. The stretch at the end keeps the fields together
// at the left.
QWidget* Row(QWidget* parent, std::initializer_list<QWidget*> widgets) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* widget : widgets) {
        widget->setParent(row);
        layout->addWidget(widget);
    }
    layout->addStretch(1);
    return row;
}

// The reverse of the order in UnitSelector. Position 0, and -1 for no selection, both read as MB.
ByteAmount::Unit UnitAt(const QComboBox& combo) {
    return combo.currentIndex() == 1 ? ByteAmount::Unit::GB : ByteAmount::Unit::MB;
}

// The unit box is set from `shown` only after Format has run, so that the figure and the unit
// beside it stay a pair.
void ShowAmount(std::uint64_t bytes, QLineEdit& value, QComboBox& unit) {
    ByteAmount::Unit shown = ByteAmount::Unit::GB;
    value.setText(QString::fromStdString(ByteAmount::Format(bytes, shown)));
    unit.setCurrentIndex(shown == ByteAmount::Unit::GB ? 1 : 0);
}

} // namespace

PlanDlg::PlanDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Plan"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // A window does not inherit its parent's font in Qt as a child widget does, so it is handed
    // over here, and the controls inside then take it from the window.
    if (parent != nullptr) {
        setFont(parent->font());
    }

    noPlan = new QRadioButton(QStringLiteral("No plan"), this);
    hasPlan = new QRadioButton(QStringLiteral("A plan:"), this);
    auto* planChoice = new QButtonGroup(this);
    planChoice->addButton(noPlan);
    planChoice->addButton(hasPlan);

    auto* details = new QGroupBox(this);
    monthly = new QRadioButton(QStringLiteral("Monthly, from day"));
    startDay = new QSpinBox;
    startDay->setRange(1, 31);
    everyDays = new QRadioButton(QStringLiteral("Every"));
    lengthDays = new QSpinBox;
    lengthDays->setRange(1, 3660);
    auto* daysFrom = new QLabel(QStringLiteral("days, from"));
    firstStart = new QDateEdit;
    firstStart->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    firstStart->setCalendarPopup(true);
    firstStart->setDateRange(QDate(1970, 1, 1), QDate(9999, 12, 31));
    // Radio buttons exclude each other by themselves only under one parent. Row puts these two
    // under different parents, so without the group both could be checked at once.
    auto* periodChoice = new QButtonGroup(this);
    periodChoice->addButton(monthly);
    periodChoice->addButton(everyDays);

    limitValue = new QLineEdit;
    limitValue->setMaxLength(kAmountChars);
    limitUnit = UnitSelector(nullptr);
    counted = new QComboBox;
    counted->addItem(QStringLiteral("Download and upload"));
    counted->addItem(QStringLiteral("Download only"));
    warnPercent = new QSpinBox;
    warnPercent->setRange(1, 99);
    warnPercent->setSuffix(QStringLiteral(" %"));
    usedValue = new QLineEdit;
    usedValue->setMaxLength(kAmountChars);
    usedUnit = UnitSelector(nullptr);
    atAllowance = new QComboBox;
    atAllowance->addItem(QStringLiteral("Only notify"));
    atAllowance->addItem(QStringLiteral("Mark the network as metered until the next period"));
    atAllowance->addItem(QStringLiteral("Run a command"));
    command = new QLineEdit;
    command->setMinimumWidth(command->fontMetrics().averageCharWidth() * 40);

    // The form's labels name whole rows, not the fields in them: a screen reader needs each
    // field's own name.
    startDay->setAccessibleName(QStringLiteral("Monthly period starts on day"));
    lengthDays->setAccessibleName(QStringLiteral("Period length in days"));
    firstStart->setAccessibleName(QStringLiteral("First period starts on"));
    limitValue->setAccessibleName(QStringLiteral("Allowance"));
    limitUnit->setAccessibleName(QStringLiteral("Allowance unit"));
    counted->setAccessibleName(QStringLiteral("Counts"));
    warnPercent->setAccessibleName(QStringLiteral("Warn at percent of the allowance"));
    usedValue->setAccessibleName(QStringLiteral("Already used this period"));
    usedUnit->setAccessibleName(QStringLiteral("Already used unit"));
    atAllowance->setAccessibleName(QStringLiteral("At the allowance"));
    command->setAccessibleName(QStringLiteral("Command run at the allowance"));

    auto* form = new QFormLayout(details);
    form->addRow(QStringLiteral("Period:"), Row(details, {monthly, startDay}));
    form->addRow(QString(), Row(details, {everyDays, lengthDays, daysFrom, firstStart}));
    form->addRow(QStringLiteral("Allowance:"), Row(details, {limitValue, limitUnit}));
    form->addRow(QStringLiteral("Counts:"), counted);
    form->addRow(QStringLiteral("Warn at:"), Row(details, {warnPercent}));
    form->addRow(QStringLiteral("Already used this period:"), Row(details, {usedValue, usedUnit}));
    // addRow with a text makes the label the field's buddy: its name reaches a screen reader.
    form->addRow(QStringLiteral("At the allowance:"), atAllowance);
    form->addRow(QStringLiteral("Command:"), command);

    problemText = new QLabel(this);
    problemText->setWordWrap(true);
    problemText->setStyleSheet(QStringLiteral("color: #b00000"));
    problemText->hide();

    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    // Goes to OnOK rather than straight to accept(), so that wrong values can keep the window
    // open. Cancel closes it without touching `result`.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(noPlan);
    layout->addWidget(hasPlan);
    layout->addWidget(details);
    layout->addWidget(problemText);
    layout->addWidget(buttons);
    // As small as its contents, like the design's dialogs: nothing gains from a larger one.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Room for the largest figure (2^64 - 1 bytes in GB), so no digit of it scrolls away.
    for (QLineEdit* field : {limitValue, usedValue}) {
        // Measured after the rows have placed the fields in the window, so that the metrics are
        // those of the font they are shown in.
        field->setMinimumWidth(
            field->fontMetrics().horizontalAdvance(QStringLiteral("18446744073.709551615")) + 12);
    }
    // Connected once every control exists, since EnableControls touches nearly all of them. A
    // change of choice emits toggled twice, for the button going off and the one going on; the
    // repeated call does no harm.
    for (QRadioButton* button : {noPlan, hasPlan, monthly, everyDays}) {
        connect(button, &QRadioButton::toggled, this, [this] { EnableControls(); });
    }
    connect(atAllowance, &QComboBox::currentIndexChanged, this, [this] { EnableControls(); });
    // Starts as "No plan" over the defaults. The day passed is only a placeholder: SetPlan has to
    // be given the real one before the period in progress means anything.
    SetPlan(std::string(), std::nullopt, CalendarDay{});
}

void PlanDlg::SetPlan(const std::string& profileName, const std::optional<DataPlan>& plan,
                      CalendarDay day) {
    today = day;
    // An empty name leaves the title as it stands, which is plain "Plan" in the constructor's
    // call.
    if (!profileName.empty()) {
        setWindowTitle(QStringLiteral("Plan of %1").arg(QString::fromStdString(profileName)));
    }
    // Without a plan the controls still get the default values, so choosing "A plan" starts from
    // something usable.
    const DataPlan shown = plan.value_or(DataPlan{});
    (plan.has_value() ? hasPlan : noPlan)->setChecked(true);
    (shown.period == DataPlan::Period::Days ? everyDays : monthly)->setChecked(true);
    startDay->setValue(shown.startDay);
    lengthDays->setValue(shown.lengthDays);
    // Only a plan counted in days has a first start of its own. For a monthly plan or none, today
    // is offered in case the user switches to "Every".
    const CalendarDay from =
        plan.has_value() && shown.period == DataPlan::Period::Days ? shown.firstStart : today;
    firstStart->setDate(ToQDate(from));
    if (plan.has_value()) {
        ShowAmount(shown.limitBytes, *limitValue, *limitUnit);
    } else {
        // The allowance is the one value with no default on show: the user has to type it, with GB
        // preselected.
        limitValue->clear();
        limitUnit->setCurrentIndex(1);
    }
    counted->setCurrentIndex(shown.counted == DataPlan::Counted::Down ? 1 : 0);
    warnPercent->setValue(shown.warnPercent);

    // What was used before counting began belongs to one period; in any other it is no longer
    // the user's figure, and the field starts from 0.
    std::uint64_t used = 0;
    if (plan.has_value() && shown.usedBefore > 0 && shown.usedPeriodStart.IsValid()) {
        CalendarDay usedFirst;
        CalendarDay usedLast;
        CalendarDay nowFirst;
        CalendarDay nowLast;
        // Both days are placed in periods of the same plan and the period starts compared. With
        // months from day 1, a figure stored for 1 March still shows on 20 March, but on 2 April
        // the starts are 1 March and 1 April, and the field shows 0.
        PlanStatus::PeriodHolding(shown, shown.usedPeriodStart, usedFirst, usedLast);
        PlanStatus::PeriodHolding(shown, today, nowFirst, nowLast);
        if (usedFirst == nowFirst) {
            used = shown.usedBefore;
        }
    }
    ShowAmount(used, *usedValue, *usedUnit);
    // The list's order in the constructor must match the enumerators' values, and the positions
    // ReadPlan and EnableControls test must move with it.
    atAllowance->setCurrentIndex(static_cast<int>(shown.atAllowance));
    command->setText(QString::fromStdString(shown.allowanceCommand));
    problemText->clear();
    problemText->hide();
    // Called outright because setChecked and setCurrentIndex signal only when something changes;
    // the enabled state must not depend on that.
    EnableControls();
}

// Fills a local plan and assigns it to `plan` only at the end, so a failure leaves the caller's
// plan alone. The first problem found is the one reported. With "No plan" nothing else is looked
// at, so an unreadable amount in a disabled field cannot block OK.
bool PlanDlg::ReadPlan(std::optional<DataPlan>& plan, QString& problem) const {
    if (!hasPlan->isChecked()) {
        plan.reset();
        return true;
    }
    DataPlan read;
    // Only the chosen period's own values are taken; the other's stay at their defaults, as a
    // plan read back from its file has them.
    if (everyDays->isChecked()) {
        read.period = DataPlan::Period::Days;
        read.lengthDays = lengthDays->value();
        read.firstStart = FromQDate(firstStart->date());
    } else {
        read.period = DataPlan::Period::Month;
        read.startDay = startDay->value();
    }
    // The text counts in the unit chosen beside it: "12.5" with GB stands for 12,500,000,000
    // bytes.
    if (!ByteAmount::Parse(limitValue->text().toStdString(), UnitAt(*limitUnit), read.limitBytes)) {
        problem = QString::fromLatin1(kUnreadableAllowance);
        return false;
    }
    // Tested apart from Problem() below, so that a zero allowance gets this window's own wording.
    if (read.limitBytes == 0) {
        problem = QString::fromLatin1(kZeroAllowance);
        return false;
    }
    read.counted = counted->currentIndex() == 1 ? DataPlan::Counted::Down : DataPlan::Counted::Both;
    read.warnPercent = warnPercent->value();
    if (!ByteAmount::Parse(usedValue->text().toStdString(), UnitAt(*usedUnit), read.usedBefore)) {
        problem = QString::fromLatin1(kUnreadableUsed);
        return false;
    }
    if (read.usedBefore > 0) {
        // The figure belongs to the period in progress under the plan as now set.
        CalendarDay last;
        // The period fields of `read` must be filled by now, as the period is worked out from
        // them. With months from day 15, a figure entered on 20 March is stored with 15 March, the
        // start SetPlan later checks it against.
        PlanStatus::PeriodHolding(read, today, read.usedPeriodStart, last);
    }
    switch (atAllowance->currentIndex()) {
    case 1:
        read.atAllowance = DataPlan::AtAllowance::MarkMetered;
        break;
    case 2:
        read.atAllowance = DataPlan::AtAllowance::RunCommand;
        // Kept only where it runs: a command left in the field under another choice would
        // come back unseen the day the user picks "Run a command" again.
        read.allowanceCommand = command->text().toStdString();
        break;
    default:
        read.atAllowance = DataPlan::AtAllowance::Notify;
        break;
    }
    // The controls' ranges keep every other value valid, but an invalid plan is never stored.
    if (const std::string why = read.Problem(); !why.empty()) {
        problem = QString::fromStdString(why);
        return false;
    }
    plan = read;
    return true;
}

// `result` is written only on success. It is empty both after OK on "No plan" and when OK never
// succeeded, so a caller has to check that the dialog was accepted before using it.
void PlanDlg::OnOK() {
    QString problem;
    std::optional<DataPlan> plan;
    if (!ReadPlan(plan, problem)) {
        problemText->setText(problem);
        // The layout's fixed-size constraint makes the window grow to fit the message.
        problemText->show();
        return;
    }
    result = plan;
    accept();
}

// Works everything out anew from the controls, so it may be called at any time and any number of
// times. Disabled controls keep their values, which come back when the choice does.
void PlanDlg::EnableControls() {
    const bool on = hasPlan->isChecked();
    for (QWidget* widget :
         std::initializer_list<QWidget*>{monthly, everyDays, limitValue, limitUnit, counted,
                                         warnPercent, usedValue, usedUnit, atAllowance}) {
        widget->setEnabled(on);
    }
    startDay->setEnabled(on && monthly->isChecked());
    lengthDays->setEnabled(on && everyDays->isChecked());
    firstStart->setEnabled(on && everyDays->isChecked());
    // Position 2 is "Run a command", the same position under which ReadPlan keeps the text.
    command->setEnabled(on && atAllowance->currentIndex() == 2);
}
