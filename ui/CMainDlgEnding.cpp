#include "ui/CMainDlg.h"

#include <QApplication>

#include "ui/CaptureControl.h"

bool CMainDlg::OnQueryEndSession() {
    saveTimer.stop();
    planCheckTimer.stop();
    FinishCapture();
    const std::vector<ProfileSaveFailure> failures = SaveAllProfiles(true);
    RecordCounting();
    StopCapture();
    graph.ReleaseDrawingObjects();
    MarkGraphOpaque();
    KeepEndSaveFailures(failures);
    KeepSettings();
    return true;
}

void CMainDlg::OnEndSession() {
    if (sessionEnding) {
        return;
    }
    if (!OnQueryEndSession()) {
        return;
    }
    sessionEnding = true;
    CloseSecondaryWindows();
    PostQuit(0);
}

void CMainDlg::OnProcessExit() {
    if (sessionEnding) {
        return;
    }
    sessionEnding = true;
    OnQueryEndSession();
}

void CMainDlg::CloseSecondaryWindows() {
    // Each closed dialog's own modal run returns once control is back in it; the innermost
    // returns first, so the stack of runs unwinds down to the main window's.
    // Popups close from the innermost out; bounded in case one refuses to close.
    for (int i = 0; i < 16; ++i) {
        QWidget* popup = QApplication::activePopupWidget();
        if (popup == nullptr) {
            break;
        }
        popup->close();
    }
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (window == this || !window->isVisible()) {
            continue;
        }
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            dialog->reject();
        } else {
            window->close();
        }
    }
}

void CMainDlg::FinishCapture() {
    if (!captureStopped) {
        capture->FinishCapture();
    }
}

void CMainDlg::StopCapture() {
    if (captureStopped) {
        return;
    }
    captureStopped = true;
    capture->StopListeners();
    capture->JoinRateMeter();
}
