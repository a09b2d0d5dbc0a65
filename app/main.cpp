#include <QApplication>
#include <QTimer>

#include "CMainApp.h"
#include "CapturePrivilege.h"
#include "MemoryTuning.h"
#include "NetSocket.h"
#include "SingleInstance.h"

int main(int argc, char* argv[]) {
    // The allocator's thresholds are fixed before any other thread exists; the profile load
    // depends on them for its speed.
    TuneMemoryAllocator();

    // First thing, while the process still holds CAP_NET_RAW and has no other thread: open a
    // capture socket for every local address, then drop every capability for good. Only then
    // the toolkit, its plugins and the profile files. This is the only place that happens.
    CapturePrivilege::OpenCaptureSockets(NetSocket().LocalAddresses());

    QApplication app(argc, argv);
    // The main window hides into the tray; only its modal run ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Ratewick"));
    QApplication::setDesktopFileName(QStringLiteral("ratewick"));

    // Runs from the main window's modal run, so after the profiles are loaded and the window is
    // shown: the documents of the load leave freed memory on the heap that nothing reuses.
    QTimer::singleShot(0, [] { ReturnFreeHeapMemory(); });

    // One Ratewick per profiles directory: a later start shows the running one and ends here.
    SingleInstance instance("profiles/");
    if (!instance.Start()) {
        return 0;
    }

    CMainApp theApp;
    theApp.InitInstance();
    return 0;
}
