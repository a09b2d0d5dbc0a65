#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QSocketNotifier>

#include "app/AppTotalsKeeper.h"
#include "apps/FlowAttribution.h"
#include "capture/AddressMonitor.h"
#include "capture/CaptureLauncher.h"
#include "capture/CaptureProcess.h"
#include "capture/HostCapture.h"
#include "capture/NetSocket.h"
#include "capture/ProfileAccounting.h"
#include "capture/RateMeter.h"
#include "nettotals/NetworkTotalsKeeper.h"
#include "networkmanager/CurrentNetworks.h"
#include "ui/CaptureControl.h"

// The capture side of a real run: the one rate meter, and the listeners of the host's current
// addresses fed by the capture process (ratewick-capture, started by main() before the
// toolkit) through its record pipe. The address list comes from the netlink view; the
// listeners follow it while the program runs (HostCapture). When the capture process ends
// unexpectedly (killed, out of memory), the user is told once and it is started again, at most
// once every kRestartSpacing, with the counts kept; after kMaxFailedRestarts starts in a row
// that cannot capture, the user is told that counting has stopped. Owned by the main window;
// UI thread, except the callbacks named below.
class LiveCapture final : public CaptureControl {
  public:
    // `process`: the capture process started by main(); `launcher`: what starts it again should
    // it end. Both owned from now on.
    LiveCapture(CaptureProcess process, CaptureLauncher launcher);
    // Stops whatever still runs: listeners first, then the meter, then the capture process.
    ~LiveCapture() override;

    // The current addresses; the first answer is the start-up list that StartListeners uses.
    std::string LocalAddresses() override;
    void StartRateMeter(ProfileStore& profiles, RateSink sink) override;
    void SetSelectedProfile(std::int32_t index) override;
    // Starts the listeners of the start-up list and follows the host from there. False only
    // when capture is impossible (the capture process could not open its socket, or is
    // missing).
    bool StartListeners(const std::string& addresses) override;
    // Asks the capture process for what it holds and its end, and waits until its records are
    // accounted (about 0.4 s, at most kFinishWaitMs).
    void FinishCapture() override;
    void SetStateHandler(std::function<void(State state)> handler) override;
    void StopListeners() override;
    void JoinRateMeter() override;
    // Opens the application totals and the network totals of the data directory; the answer
    // holds what either has to say once.
    std::string OpenAppTotals(const std::string& dataDirectory,
                              const std::vector<std::string>& loaded) override;
    void TakeAppCounts(const std::vector<std::string>& names) override;
    // Saves the application totals and the network totals, as the profiles are saved; a
    // failure of either is said (each one's first failure of the run shown once).
    AppSave SaveAppTotals(bool last) override;
    AppSave RemoveAppProfile(const std::string& name) override;
    AppTotalsSource* AppTotals() override;

    // The networks the host is on now, one per interface (null before StartRateMeter): what
    // the per-network totals follow, for whoever else needs the map (CurrentNetworks::Changed).
    CurrentNetworks* Networks() override { return currentNetworks.get(); }

    // How long the last save lets the lookups in flight finish.
    static constexpr int kLastLookupWaitMs = 300;

    // Restarts of an ended capture process are this far apart at least (three a minute).
    static constexpr std::chrono::seconds kRestartSpacing{20};
    static constexpr int kMaxFailedRestarts = 5;

  private:
    // HostCapture's callback when the capture process ends (capture thread): hands over to
    // CaptureEnded on the UI thread.
    static void OnCaptureEnded(void* context);
    // HostCapture's callback when the kernel first dropped frames (capture thread): tells the
    // user once per run, naming a stall as the cause when it was one.
    static void OnCaptureLoss(void* context, bool afterStall);
    // HostCapture's callback when the capture stalls or reports again (capture thread): hands
    // over to the silence handler on the UI thread.
    static void OnCaptureSilence(void* context, bool silent);
    // UI thread: tells the user once and schedules the restart.
    void CaptureEnded();
    // UI thread: a new capture process and a new host capture on the addresses of now.
    void RestartCapture();
    // Starts `host` on `process` from `view`.
    void StartHost(AddressMonitor::View view, std::unique_ptr<AddressMonitor> addressMonitor);

    // UI thread: watches the launcher's end notice while it runs (after a Launch again), so that
    // a launcher that ended is reaped then, not left a zombie until the next restart.
    void WatchLauncher();

    CaptureProcess process;
    CaptureLauncher launcher;
    // On the launcher's end notice; declared after it, so it goes before the descriptor closes.
    std::unique_ptr<QSocketNotifier> launcherEnd;
    // Created by the first LocalAddresses, handed to `host` when it starts.
    std::unique_ptr<AddressMonitor> monitor;
    AddressMonitor::View startView;
    bool startViewRead = false;
    ProfileStore* profiles = nullptr;
    // The per-application split, null when it could not start (said on stderr); created
    // before the accounting that feeds it and destroyed after it, which stops and joins its
    // lookup thread once nothing counts any more.
    std::unique_ptr<FlowAttribution> attribution;
    std::unique_ptr<AppTotalsKeeper> appTotals;
    // The host's traffic by network, fed by the accounting (created before it and destroyed
    // after it), and the networks it follows.
    std::unique_ptr<NetworkTotalsKeeper> networkTotals;
    std::unique_ptr<CurrentNetworks> currentNetworks;
    // Created before the capture and destroyed after it, so accounting always finds it.
    std::unique_ptr<RateMeter> rateMeter;
    std::unique_ptr<ProfileAccounting> accounting;
    std::unique_ptr<HostCapture> host;
    // Receiver of the calls queued from the capture thread; destroyed first, so that none of
    // them runs on a LiveCapture that is gone.
    std::unique_ptr<QObject> queued = std::make_unique<QObject>();
    // UI thread only.
    bool stopping = false;  // the program is ending: no restart
    bool endShown = false;  // the user was told of an unexpected end
    int failedRestarts = 0; // restarts in a row whose process could not capture
    std::chrono::steady_clock::time_point lastRestart{};
    std::atomic<bool> lossShown{false};
    std::function<void(State)> stateHandler; // UI thread only
    // UI thread: tells the state handler, if any.
    void ShowState(State state) const;
};
