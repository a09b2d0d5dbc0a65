#include "ui/CMainDlg.h"

#include <algorithm>

#include <QLoggingCategory>
#include <QMessageBox>

#include "storage/DayClock.h"
#include "ui/AutoStart.h"
#include "ui/ErrorBox.h"

namespace {
// The counting record: what could not be read or written (plan gaps are then not said, or
// said from an older record).
Q_LOGGING_CATEGORY(lcCounting, "ratewick.counting", QtWarningMsg)
} // namespace

void CMainDlg::StartCountingRecord() {
    if (countingSpansPath.empty()) {
        return;
    }
    std::string reason;
    if (!countingSpans.Load(countingSpansPath, reason)) {
        qCWarning(lcCounting, "the counting record could not be read (it starts afresh): %s",
                  reason.c_str());
    }
    countingFrom = DayClock::Now();
    // Written at once: a crash before the first periodic save still leaves this run's start.
    RecordCounting();
}

void CMainDlg::RecordCounting() {
    if (countingFrom == 0) {
        return;
    }
    CurrentGaps();
    std::string reason;
    if (!countingSpans.Save(countingSpansPath, reason) && !countingSaveWarned) {
        countingSaveWarned = true;
        qCWarning(lcCounting, "the counting record could not be written: %s", reason.c_str());
    }
}

PlanGaps CMainDlg::CurrentGaps() {
    const std::int64_t now = DayClock::Now();
    if (countingFrom != 0) {
        // A clock set back starts a new span rather than one running backwards.
        countingFrom = std::min(countingFrom, now);
        countingSpans.Add(countingFrom, now);
    }
    return PlanGaps{&countingSpans, now};
}

void CMainDlg::OfferStartAtLogin() {
    if (startAtLoginOffered || AutoStart::IsEnabled() || sessionEnding) {
        return;
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("Start at login"),
                    QStringLiteral("Start Ratewick at login so that the plan counts every day?"),
                    QMessageBox::Yes | QMessageBox::No, isVisible() ? this : nullptr);
    box.setInformativeText(QStringLiteral(
        "A data plan counts only what Ratewick sees while it runs. You can change this later "
        "under Options > General."));
    box.setDefaultButton(QMessageBox::Yes);
    const int answer = RunModal(box);
    if (sessionEnding) {
        return; // the box was closed for the session's end, not answered
    }
    if (answer == QMessageBox::Yes) {
        QString error;
        if (!AutoStart::SetEnabled(true, &error)) {
            ErrorBox::Show(isVisible() ? this : nullptr, error);
            return; // asked again another time
        }
    } else if (answer != QMessageBox::No) {
        return; // closed without an answer (the session ending): asked again another time
    }
    startAtLoginOffered = true;
    KeepSettings();
}
