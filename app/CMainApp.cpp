#include "CMainApp.h"

#include <memory>
#include <utility>

#include "CMainDlg.h"
#include "LiveCapture.h"
#include "TerminationSignals.h"
#include "TrayShell.h"

bool CMainApp::InitInstance(CaptureProcess captureProcess) {
    // Before the window, so that the signals are taken until the window is gone.
    TerminationSignals terminationSignals;
    {
        CMainDlg dlg(std::make_unique<LiveCapture>(&CMainDlg::OnRateSample, &CMainDlg::OnPacket,
                                                   std::move(captureProcess)),
                     std::make_unique<SystemTrayShell>());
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
