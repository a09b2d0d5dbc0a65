#pragma once

#include "capture/CaptureLauncher.h"
#include "capture/CaptureProcess.h"

class CMainDlg;
class TerminationSignals;

// The application: one modal run of the main window, and the process ends when it ends. It
// keeps no state of its own.
class CMainApp final {
  public:
    // Constructs the main window with the live capture side and the desktop's tray, runs it
    // and destroys it. Always false: there is no further message loop.
    // `captureProcess`: the capture process main() started before the toolkit existed.
    bool InitInstance(CaptureProcess captureProcess, CaptureLauncher captureLauncher);

    // The modal run of `dlg`, with the termination signals running the log-off path and then
    // ending the run. After the run the signals are still taken but do nothing, so that the
    // window's destructor saves the profiles undisturbed.
    static int Run(CMainDlg& dlg, TerminationSignals& terminationSignals);
};
