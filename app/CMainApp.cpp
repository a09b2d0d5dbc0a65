#include "app/CMainApp.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

#include "app/LiveCapture.h"
#include "app/TerminationSignals.h"
#include "storage/CountingSpans.h"
#include "ui/CMainDlg.h"
#include "ui/TrayShell.h"

namespace {

// The running window, for the process's exit handler and the toolkit's message handler: C
// callbacks that carry no context. Set while InitInstance's window lives (UI thread); read from
// any thread.
std::atomic<CMainDlg*>& RunningWindow() {
    static std::atomic<CMainDlg*> window{nullptr};
    return window;
}

// Names the window as the running one for as long as it lives in InitInstance's scope.
class RunningWindowMark final {
  public:
    explicit RunningWindowMark(CMainDlg& dlg) { RunningWindow().store(&dlg); }
    ~RunningWindowMark() { RunningWindow().store(nullptr); }
    RunningWindowMark(const RunningWindowMark&) = delete;
    RunningWindowMark& operator=(const RunningWindowMark&) = delete;
};

// Runs when something calls exit() while the window lives: the toolkit does so when the display
// connection breaks (the X server or the compositor went away), without returning to the
// modal run. The counts since the last periodic save are written before the process ends.
void SaveOnProcessExit() {
    CMainDlg* dlg = RunningWindow().load();
    // Only on the window's own thread: from any other thread the UI thread may be using it.
    if (dlg != nullptr && QThread::currentThread() == dlg->thread()) {
        dlg->OnProcessExit();
    }
}

// The Wayland platform ends the process with _exit() when the compositor goes away, after one
// warning and without any exit handler; that warning is the only moment left to save. The
// same holds for the X11 platform's warning before its exit(). Recognised by the toolkit's own
// text; the log message itself still goes to the previous handler.
bool IsDisplayLost(const QString& message) {
    return message.startsWith(QLatin1String("The Wayland connection")) ||
           message.startsWith(QLatin1String("The X11 connection broke"));
}

// The handler that was installed before ours (the toolkit's default); a C callback carries no
// context, so it lives here, written once before any other thread logs.
QtMessageHandler& PreviousMessageHandler() {
    static QtMessageHandler previous = nullptr;
    return previous;
}

void SaveBeforeTheToolkitEnds() {
    CMainDlg* dlg = RunningWindow().load();
    if (dlg == nullptr) {
        return;
    }
    if (QThread::currentThread() == dlg->thread()) {
        dlg->OnProcessExit();
        return;
    }
    // Reported on the toolkit's event thread: the UI thread saves, and this thread waits a
    // bounded time, since the process ends when it returns.
    auto saved = std::make_shared<std::promise<void>>();
    std::future<void> done = saved->get_future();
    QMetaObject::invokeMethod(
        dlg,
        [dlg, saved] {
            dlg->OnProcessExit();
            saved->set_value();
        },
        Qt::QueuedConnection);
    done.wait_for(std::chrono::seconds(3));
}

void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (QtMessageHandler previous = PreviousMessageHandler()) {
        previous(type, context, message);
    }
    if (type != QtDebugMsg && type != QtInfoMsg && IsDisplayLost(message)) {
        SaveBeforeTheToolkitEnds();
    }
}

} // namespace

bool CMainApp::InitInstance(CaptureProcess captureProcess, CaptureLauncher captureLauncher) {
    // Registered after the application object, so it runs before the toolkit's own exit
    // handlers tear it down.
    static const bool exitHandlerSet = std::atexit(&SaveOnProcessExit) == 0;
    (void)exitHandlerSet;
    if (PreviousMessageHandler() == nullptr) {
        PreviousMessageHandler() = qInstallMessageHandler(&OnToolkitMessage);
    }
    // Before the window, so that the signals are taken until the window is gone.
    TerminationSignals terminationSignals;
    {
        CMainDlg dlg(
            std::make_unique<LiveCapture>(std::move(captureProcess), std::move(captureLauncher)),
            std::make_unique<SystemTrayShell>());
        const RunningWindowMark running(dlg);
        // Started at login by the autostart entry: straight to the tray.
        dlg.SetStartInTray(QCoreApplication::arguments().contains(QStringLiteral("--tray")));
        dlg.SetSettingsFile(SettingsFile::DefaultPath());
        // Beside profiles/ in the data directory the launcher starts the window in.
        dlg.SetCountingRecord(CountingSpans::PathBeside("profiles/"));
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
