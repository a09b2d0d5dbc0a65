#include "CMainApp.h"

#include <memory>

#include "CMainDlg.h"
#include "LiveCapture.h"
#include "TerminationSignals.h"
#include "TrayShell.h"

bool CMainApp::InitInstance() {
    // Before the window, so that the signals are taken until the window is gone.
    TerminationSignals signals;
    {
        CMainDlg dlg(std::make_unique<LiveCapture>(&CMainDlg::OnRateSample, &CMainDlg::OnPacket),
                     std::make_unique<SystemTrayShell>());
        Run(dlg, signals);
    }
    return false;
}

int CMainApp::Run(CMainDlg& dlg, TerminationSignals& signals) {
    signals.SetHandler([&dlg](int /*signalNumber*/) {
        if (dlg.OnQueryEndSession()) {
            dlg.PostQuit(0);
        }
    });
    const int result = dlg.exec();
    signals.SetHandler({});
    return result;
}
