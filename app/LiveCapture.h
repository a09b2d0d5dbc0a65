#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AddressMonitor.h"
#include "CaptureControl.h"
#include "CaptureProcess.h"
#include "HostCapture.h"
#include "NetSocket.h"
#include "RateMeter.h"

// Packet callback: the bytes of one packet (IPv4 header first) and its length.
using PacketCallback = void (*)(const std::uint8_t* packet, std::int32_t length);

// The capture side of a real run: the one rate meter, and the listeners of the host's current
// addresses fed by the capture process (ratewick-capture, started by main() before the
// toolkit) through its record pipe. The address list comes from the netlink view; the
// listeners follow it while the program runs (HostCapture). Owned by the main window.
class LiveCapture final : public CaptureControl {
  public:
    // `process`: the capture process started by main(); owned from now on.
    LiveCapture(RateCallback rateCallback, PacketCallback packetCallback, CaptureProcess process);
    // Stops whatever still runs: listeners first, then the meter, then the capture process.
    ~LiveCapture() override;

    // The current addresses; the first answer is the start-up list that StartListeners uses.
    std::string LocalAddresses() override;
    void StartRateMeter(ProfileStore& profiles) override;
    void SetSelectedProfile(std::int32_t index) override;
    std::int32_t SelectedProfile() const override;
    // Starts the one capture (if not yet started); true when it runs.
    bool StartListener(const std::string& address) override;
    // Starts the listeners of the start-up list and follows the host from there. False only
    // when capture is impossible (the capture process could not open its socket, or is
    // missing).
    bool StartListeners(const std::string& addresses) override;
    // Asks the capture process for what it holds and its end, and waits until its records are
    // accounted (about 0.4 s, at most kFinishWaitMs).
    void FinishCapture() override;
    void StopListeners() override;
    void JoinRateMeter() override;
    void ReleaseSocketLibrary() override;
    void Account(const std::uint8_t* packet, std::int32_t length) override;

  private:
    // HostCapture's callback when the capture process ends: tells the user once, on the UI
    // thread.
    static void OnCaptureEnded(void* context);
    // HostCapture's callback when the kernel first dropped frames: tells the user once.
    static void OnCaptureLoss(void* context);

    RateCallback rateCallback = nullptr;
    PacketCallback packetCallback = nullptr;
    CaptureProcess process;
    // Created by the first LocalAddresses, handed to `host` when it starts.
    std::unique_ptr<AddressMonitor> monitor;
    AddressMonitor::View startView;
    bool startViewRead = false;
    ProfileStore* profiles = nullptr;
    // Created before the capture and destroyed after it, so accounting always finds it.
    std::unique_ptr<RateMeter> rateMeter;
    std::unique_ptr<HostCapture> host;
};
