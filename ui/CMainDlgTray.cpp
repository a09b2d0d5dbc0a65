/*
 * Moves the main window between the screen and the tray icon, and writes the icon's tip.
 * Minimizing arrives through changeEvent and OnSize, a double click on the icon through
 * OnTrayNotify, and both end in SetTrayMode. The inTray flag changes only once the tray has
 * accepted the icon's addition or removal, so a refusal leaves it as it was.
 */
#include "ui/CMainDlg.h"

#include <cstdio>

#include <QEvent>

#include "ui/TrayShell.h"

void CMainDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        OnSize(isMinimized() ? kSizeMinimized : kSizeRestored);
    }
}

void CMainDlg::OnSize(int sizeType) {
    if (sizeType == kSizeMinimized && !inTray) {
        SetTrayMode(true);
    }
}

void CMainDlg::SetTrayMode(bool toTray) {
    if (!tray) {
        return;
    }
    if (toTray) {
        if (!tray->Add(kTrayIconId, trayPicture, TrayTip(QStringLiteral("Ratewick")))) {
            return;
        }
        // Set before the two calls below: UpdateTrayTip returns at once while this is false, and
        // KeepSettings saves its value.
        inTray = true;
        // Unchanged rates are not delivered again, so the tip starts from the last ones shown.
        if (currentShown) {
            UpdateTrayTip(shownCurrent[0], shownCurrent[1]);
        }
        hide();
        KeepSettings();
        return;
    }
    if (!tray->Remove(kTrayIconId)) {
        return;
    }
    inTray = false;
    // Without this, show() would bring the window back minimized. The change re-enters OnSize as
    // kSizeRestored, which does nothing there.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    setFocus();
    KeepSettings();
}

void CMainDlg::OnTrayNotify(int /*iconId*/, TrayShell::Action action) {
    if (action == TrayShell::Action::DoubleClick) {
        SetTrayMode(false);
    }
}

void CMainDlg::UpdateTrayTip(float down, float up) {
    if (!inTray) {
        return;
    }
    // 64 bytes: the tip is cut to 63 characters.
    char tip[64];
    // The cut applies to these two lines only; TrayTip appends the plan and capture lines
    // afterwards, at full length.
    std::snprintf(tip, sizeof tip, "Ratewick\nDown: %.2f - Up: %.2f", double(down), double(up));
    tray->Modify(kTrayIconId, TrayTip(QString::fromLatin1(tip)));
}

QString CMainDlg::TrayTip(const QString& firstLines) const {
    QString tip = firstLines;
    if (!planTipLine.isEmpty()) {
        tip += QLatin1Char('\n') + planTipLine;
    }
    // A capture that is not counting shows no traffic; the tip must not pass that off as an
    // idle network.
    const QString shown = CaptureStateText(captureState);
    if (!shown.isEmpty()) {
        tip += QLatin1Char('\n') + shown.left(1).toUpper() + shown.mid(1);
    }
    return tip;
}

QString CMainDlg::CaptureStateText(CaptureControl::State state) {
    switch (state) {
    // Falls out to the empty string, which TrayTip takes as no line to add.
    case CaptureControl::State::Reporting:
        break;
    case CaptureControl::State::Silent:
        return QStringLiteral("capture not reporting");
    case CaptureControl::State::Restarting:
        return QStringLiteral("capture restarting, not counting");
    case CaptureControl::State::Stopped:
        return QStringLiteral("capture stopped, not counting");
    }
    return {};
}
