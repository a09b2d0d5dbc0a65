#include "CMainApp.h"

#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QThread>

#include "CMainDlg.h"
#include "LiveCapture.h"
#include "TerminationSignals.h"
#include "TrayShell.h"

namespace {

// Runs when something calls exit() while the window lives: the toolkit does so when the display
// connection breaks (the X server or the compositor went away), without returning to the
// modal run. The counts since the last periodic save are written before the process ends.
void SaveOnProcessExit() {
    CMainDlg* dlg = theMainDlg.load(std::memory_order_acquire);
    // Only on the window's own thread: from any other thread the UI thread may be using it.
    if (dlg != nullptr && QThread::currentThread() == dlg->thread()) {
        dlg->OnProcessExit();
    }
}

} // namespace

bool CMainApp::InitInstance() {
    // Registered after the application object, so it runs before the toolkit's own exit
    // handlers tear it down.
    static const bool exitHandlerSet = std::atexit(&SaveOnProcessExit) == 0;
    (void)exitHandlerSet;
    // Before the window, so that the signals are taken until the window is gone.
    TerminationSignals terminationSignals;
    {
        CMainDlg dlg(std::make_unique<LiveCapture>(&CMainDlg::OnRateSample, &CMainDlg::OnPacket),
                     std::make_unique<SystemTrayShell>());
        // Started at login by the autostart entry: straight to the tray.
        dlg.SetStartInTray(QCoreApplication::arguments().contains(QStringLiteral("--tray")));
        Run(dlg, terminationSignals);
    }
    return false;
}

int CMainApp::Run(CMainDlg& dlg, TerminationSignals& terminationSignals) {
    terminationSignals.SetHandler([&dlg](int /*signalNumber*/) { dlg.OnEndSession(); });
    const int result = dlg.exec();
    terminationSignals.SetHandler({});
    return result;
}
