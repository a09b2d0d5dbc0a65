#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <sys/prctl.h>
#include <unistd.h>

#include "app/CMainApp.h"
#include "app/ReportMain.h"
#include "app/SingleInstance.h"
#include "capture/CaptureLauncher.h"
#include "capture/CaptureProcess.h"
#include "platform/CapturePrivilege.h"
#include "platform/MemoryTuning.h"
#include "platform/StandardDescriptors.h"

namespace {

// Started by the launcher through sg (a user newly added to the capture group), the program is
// the child of sg, which waits for it and ends on a termination signal without passing it on.
// A signal meant for Ratewick that reaches sg then ends Ratewick too, through the same saving
// path as any termination signal.
void EndWithParentWhenAsked() {
    const char* asked = std::getenv("RATEWICK_END_WITH_PARENT");
    if (asked == nullptr || std::string_view(asked) != "1") {
        return;
    }
    unsetenv("RATEWICK_END_WITH_PARENT");
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have gone before the request was made.
    if (getppid() != parent) {
        std::exit(0);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything opens a descriptor (a report's files, the launcher's socket): started with
    // standard error closed, the launcher's request socket would take its number, and every
    // line the toolkit logs would reach the launcher as a request to start a capture program.
    // The launcher and the capture program inherit these.
    if (!EnsureStandardDescriptors()) {
        return 1;
    }
    // The allocator's thresholds are fixed before any other thread exists; the profile load
    // (and a report's) depends on them for its speed.
    TuneMemoryAllocator();

    // The command line (--report, --help, --version) needs no window, display or capture: it
    // ends here, before anything is started or the toolkit is touched.
    if (const int status = ReportMain(argc, argv); status >= 0) {
        return status;
    }

    EndWithParentWhenAsked();

    // First thing, before the toolkit, any plugin or file: start the capture process (beside
    // this binary, empty environment). It alone opens a packet socket and holds CAP_NET_RAW;
    // this process never does, and gives up whatever capability it was started with.
    // The launcher that starts it again should it end is forked first, so that it holds nothing
    // of the first capture process; after the drop this process can start no capturing program.
    CaptureLauncher captureLauncher =
        CaptureLauncher::Fork(CaptureProcess::ProgramBesideThisBinary());
    CaptureProcess captureProcess = CaptureProcess::Start();
    CapturePrivilege::DropCapabilities();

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
    theApp.InitInstance(std::move(captureProcess), std::move(captureLauncher));
    return 0;
}
