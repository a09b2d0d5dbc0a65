#include "app/LiveCapture.h"

#include <cstring>

#include <unistd.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QTimer>

#include "apps/CgroupHierarchy.h"
#include "apps/SystemFlowResolver.h"
#include "ui/ErrorBox.h"

namespace {
Q_LOGGING_CATEGORY(captureLog, "ratewick.capture")
Q_LOGGING_CATEGORY(appsLog, "ratewick.apps")
Q_LOGGING_CATEGORY(networksLog, "ratewick.networks")

// The networks of now as the per-network totals route them: one per interface.
std::vector<NetworkDayCounts::Network> RoutesOf(const std::vector<NetworkIdentity>& networks) {
    std::vector<NetworkDayCounts::Network> routes;
    routes.reserve(networks.size());
    for (const NetworkIdentity& network : networks) {
        routes.push_back({network.ifindex, network.id, network.name});
    }
    return routes;
}

// `a` and `b` as one message, each on its own line.
std::string Joined(const std::string& a, const std::string& b) {
    return a.empty() ? b : b.empty() ? a : a + "\n" + b;
}

// The per-application split of the running program, or null (said why) when the kernel's
// socket diagnostics or a cgroup2 hierarchy are missing: counting goes on without it.
std::unique_ptr<FlowAttribution> StartAttribution() {
    const std::string mount = CgroupHierarchy::FindMount();
    if (mount.empty()) {
        qCWarning(appsLog, "no per-application totals: no cgroup2 hierarchy is mounted");
        return nullptr;
    }
    auto resolver = std::make_unique<SystemFlowResolver>(mount, std::uint32_t(::getuid()));
    if (!resolver->OpenError().empty()) {
        qCWarning(appsLog, "no per-application totals: no socket diagnostics: %s",
                  resolver->OpenError().c_str());
        return nullptr;
    }
    return std::make_unique<FlowAttribution>(std::move(resolver));
}
// How long the capture process may take to say whether it captures. It was started at the
// beginning of main(), so it has long answered by the time the window asks.
constexpr int kStatusWaitMs = 10000;
// The same for a capture process started again while the window runs: it blocks the UI thread,
// and a capture program that answers at all answers within milliseconds.
constexpr int kRestartStatusWaitMs = 2000;
} // namespace

LiveCapture::LiveCapture(CaptureProcess started, CaptureLauncher startsAgain)
    : process(std::move(started)), launcher(std::move(startsAgain)) {
    WatchLauncher();
}

void LiveCapture::WatchLauncher() {
    if (launcherEnd) {
        // Not deleted here: this may run from the notifier's own signal.
        launcherEnd->setEnabled(false);
        launcherEnd.release()->deleteLater();
    }
    if (!launcher.Started()) {
        return;
    }
    launcherEnd = std::make_unique<QSocketNotifier>(launcher.EndNotice(), QSocketNotifier::Read);
    QObject::connect(launcherEnd.get(), &QSocketNotifier::activated, launcherEnd.get(), [this] {
        launcher.StopIfEnded();
        if (!launcher.Started()) {
            qCWarning(captureLog, "the capture launcher ended");
            WatchLauncher();
        }
    });
}

LiveCapture::~LiveCapture() {
    queued.reset();
    StopListeners();
    JoinRateMeter();
    host.reset();
    process.Stop();
}

std::string LiveCapture::LocalAddresses() {
    if (!monitor && !startViewRead) {
        monitor = std::make_unique<AddressMonitor>();
    }
    AddressMonitor::View view;
    if (!AddressMonitor::Read(view)) {
        // No netlink: the interface list as the C library gives it.
        return NetSocket().LocalAddresses();
    }
    if (!startViewRead) {
        startView = view;
        startViewRead = true;
    }
    return view.Text();
}

void LiveCapture::StartRateMeter(ProfileStore& store, RateSink sink) {
    profiles = &store;
    attribution = StartAttribution();
    appTotals = std::make_unique<AppTotalsKeeper>(store, attribution.get());
    // Each pass takes the applications' share of it before the window hears of the pass, so
    // the window reads both together. The keeper outlives the meter's thread (joined first).
    AppTotalsKeeper* keeper = attribution ? appTotals.get() : nullptr;
    rateMeter = std::make_unique<RateMeter>([keeper, sink](const RateSample& sample) {
        if (keeper != nullptr) {
            keeper->TakePass();
        }
        if (sink) {
            sink(sample);
        }
    });
    accounting = std::make_unique<ProfileAccounting>(&store, *rateMeter);
    accounting->SetAttributionSink(attribution.get());
    if (attribution) {
        attribution->SetRateProfile(0);
    }
    networkTotals = std::make_unique<NetworkTotalsKeeper>(store);
    accounting->SetNetworkSink(&networkTotals->Sink());
    currentNetworks = std::make_unique<CurrentNetworks>();
    if (!currentNetworks->KnownNetworksProblem().empty()) {
        qCWarning(networksLog, "%s", currentNetworks->KnownNetworksProblem().c_str());
    }
    networkTotals->SetNetworks(RoutesOf(currentNetworks->Networks()));
    QObject::connect(currentNetworks.get(), &CurrentNetworks::Changed, queued.get(),
                     [this] { networkTotals->SetNetworks(RoutesOf(currentNetworks->Networks())); });
    rateMeter->SetInterval(1000);
    rateMeter->StartThread();
}

void LiveCapture::SetSelectedProfile(std::int32_t index) {
    if (accounting) {
        accounting->SetSelectedProfile(index);
    }
    if (attribution) {
        attribution->SetRateProfile(index);
    }
}

bool LiveCapture::StartListeners(const std::string& addresses) {
    if (host) {
        return true;
    }
    if (!rateMeter || profiles == nullptr) {
        return false;
    }
    const int status = process.ReadStatus(kStatusWaitMs);
    if (status != 0) {
        qCWarning(captureLog, "the capture process cannot capture: %s", std::strerror(status));
        return false;
    }
    if (!startViewRead) {
        LocalAddresses();
    }
    // The listeners start from the very list the window was given, so an address that came or
    // went since then arrives as a change, never as a start-up failure.
    AddressMonitor::View start = startView;
    if (start.Text() != addresses) {
        qCDebug(captureLog, "start-up list differs from the first view; following the view");
    }
    if (!monitor) {
        monitor = std::make_unique<AddressMonitor>();
    }
    StartHost(std::move(start), std::move(monitor));
    return true;
}

void LiveCapture::StartHost(AddressMonitor::View view,
                            std::unique_ptr<AddressMonitor> addressMonitor) {
    host = std::make_unique<HostCapture>(process.RecordDescriptor(), std::move(addressMonitor),
                                         std::move(view), *accounting, *profiles);
    host->SetEndedCallback(&LiveCapture::OnCaptureEnded, this);
    host->SetLossCallback(&LiveCapture::OnCaptureLoss);
    host->SetSilenceCallback(&LiveCapture::OnCaptureSilence);
    host->Start();
}

void LiveCapture::OnCaptureEnded(void* context) {
    qCWarning(captureLog, "the capture process ended");
    auto* self = static_cast<LiveCapture*>(context);
    QMetaObject::invokeMethod(
        self->queued.get(), [self] { self->CaptureEnded(); }, Qt::QueuedConnection);
}

void LiveCapture::CaptureEnded() {
    if (stopping) {
        return;
    }
    ShowState(State::Restarting);
    const auto since = std::chrono::steady_clock::now() - lastRestart;
    const auto wait = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                                    kRestartSpacing - since);
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(wait), queued.get(),
                       [this] { RestartCapture(); });
    // After the restart is due: the box waits for the user, the restart does not.
    if (!endShown) {
        endShown = true;
        ErrorBox::Show(QApplication::activeWindow(),
                       QStringLiteral("The packet capture stopped unexpectedly and is being "
                                      "started again: traffic in between is not counted"));
    }
}

void LiveCapture::RestartCapture() {
    if (stopping || (host && !host->Ended())) {
        return;
    }
    lastRestart = std::chrono::steady_clock::now();
    host.reset();
    process = launcher.Launch(kRestartStatusWaitMs);
    // Before anything returns to the event loop: Launch may have closed the notice.
    if (!launcher.Started()) {
        WatchLauncher();
    }
    const int status = process.ReadStatus(kRestartStatusWaitMs);
    AddressMonitor::View view;
    auto addressMonitor = std::make_unique<AddressMonitor>();
    if (status != 0 || !AddressMonitor::Read(view)) {
        qCWarning(captureLog, "the capture process started again cannot capture: %s",
                  std::strerror(status != 0 ? status : EIO));
        process.Stop();
        if (++failedRestarts >= kMaxFailedRestarts) {
            ShowState(State::Stopped);
            ErrorBox::Show(QApplication::activeWindow(),
                           QStringLiteral("The packet capture has stopped: traffic is no longer "
                                          "counted"));
            return;
        }
        CaptureEnded();
        return;
    }
    failedRestarts = 0;
    qCInfo(captureLog, "the capture process runs again");
    StartHost(std::move(view), std::move(addressMonitor));
    ShowState(State::Reporting);
}

void LiveCapture::OnCaptureLoss(void* context, bool afterStall) {
    qCWarning(captureLog, "the kernel dropped captured frames%s",
              afterStall ? " while the capture process was stalled" : "");
    if (static_cast<LiveCapture*>(context)->lossShown.exchange(true)) {
        return;
    }
    const QString text =
        afterStall ? QStringLiteral("The packet capture stalled and could not count all the "
                                    "packets of that time: the counts of this run are too low")
                   : QStringLiteral("Packets arrived faster than they could be counted: "
                                    "the counts of this run are too low");
    QMetaObject::invokeMethod(
        qApp, [text] { ErrorBox::Show(QApplication::activeWindow(), text); }, Qt::QueuedConnection);
}

void LiveCapture::OnCaptureSilence(void* context, bool silent) {
    qCWarning(captureLog, silent ? "the capture process has stopped reporting"
                                 : "the capture process reports again");
    auto* self = static_cast<LiveCapture*>(context);
    QMetaObject::invokeMethod(
        self->queued.get(),
        [self, silent] { self->ShowState(silent ? State::Silent : State::Reporting); },
        Qt::QueuedConnection);
}

void LiveCapture::SetStateHandler(std::function<void(State state)> handler) {
    stateHandler = std::move(handler);
}

void LiveCapture::ShowState(State state) const {
    if (stateHandler) {
        stateHandler(state);
    }
}

void LiveCapture::FinishCapture() {
    stopping = true;
    if (!host || host->Ended()) {
        return;
    }
    host->ExpectEnd();
    // Asked again while it waits: a request that arrives just before the capture process goes
    // to sleep would otherwise wait for the next frame.
    constexpr int kFinishWaitMs = 1000;
    constexpr int kAskEveryMs = 100;
    for (int waited = 0; waited < kFinishWaitMs; waited += kAskEveryMs) {
        process.RequestFinish();
        if (host->WaitEnded(kAskEveryMs)) {
            return;
        }
    }
    qCWarning(captureLog, "the capture process did not hand over what it held in time");
}

void LiveCapture::StopListeners() {
    stopping = true;
    if (host) {
        host->Stop();
    }
}

void LiveCapture::JoinRateMeter() {
    if (rateMeter) {
        rateMeter->Join();
    }
}

std::string LiveCapture::OpenAppTotals(const std::string& dataDirectory,
                                       const std::vector<std::string>& loaded) {
    if (!appTotals) {
        return {};
    }
    std::string message = appTotals->Open(dataDirectory, loaded);
    if (!message.empty()) {
        qCWarning(appsLog, "%s", message.c_str());
    }
    const std::string networks = networkTotals->Open(dataDirectory);
    if (!networks.empty()) {
        qCWarning(networksLog, "%s", networks.c_str());
    }
    return Joined(message, networks);
}

void LiveCapture::TakeAppCounts(const std::vector<std::string>& names) {
    if (appTotals) {
        appTotals->TakeCounts(names);
    }
}

CaptureControl::AppSave LiveCapture::SaveAppTotals(bool last) {
    if (!appTotals) {
        return {};
    }
    const AppTotalsKeeper::Outcome saved = appTotals->Save(last ? kLastLookupWaitMs : 0);
    if (!saved.ok) {
        qCWarning(appsLog, "%s", saved.why.c_str());
    }
    const NetworkTotalsKeeper::Outcome networks = networkTotals->Save();
    if (!networks.ok) {
        qCWarning(networksLog, "%s", networks.why.c_str());
    }
    return {saved.ok && networks.ok, Joined(saved.show, networks.show),
            Joined(saved.why, networks.why)};
}

CaptureControl::AppSave LiveCapture::RemoveAppProfile(const std::string& name) {
    if (!appTotals) {
        return {};
    }
    const AppTotalsKeeper::Outcome removed = appTotals->RemoveProfile(name);
    if (!removed.ok) {
        qCWarning(appsLog, "%s", removed.why.c_str());
    }
    return {removed.ok, removed.show, removed.why};
}

AppTotalsSource* LiveCapture::AppTotals() {
    return attribution ? appTotals.get() : nullptr;
}
