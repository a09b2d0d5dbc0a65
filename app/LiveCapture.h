#pragma once

#include <memory>
#include <vector>

#include "CaptureControl.h"
#include "NetSocket.h"
#include "PacketListener.h"
#include "RateMeter.h"

// The capture side of a real run: the socket object for the address list, the one rate meter
// and one packet listener per local address, each listener taking the capture socket opened
// for its address at start-up. Owned by the main window.
class LiveCapture final : public CaptureControl {
  public:
    LiveCapture(RateCallback rateCallback, PacketCallback packetCallback);
    // Stops whatever still runs: listeners first, then the meter.
    ~LiveCapture() override;

    std::string LocalAddresses() override;
    void StartRateMeter(ProfileStore& profiles) override;
    void SetSelectedProfile(std::int32_t index) override;
    std::int32_t SelectedProfile() const override;
    bool StartListener(const std::string& address) override;
    void StopListeners() override;
    void JoinRateMeter() override;
    void ReleaseSocketLibrary() override;
    void Account(const std::uint8_t* packet, std::int32_t length) override;

  private:
    // Used only for its address list.
    NetSocket socket;
    RateCallback rateCallback = nullptr;
    PacketCallback packetCallback = nullptr;
    // Created before any listener and destroyed after them, so Account always finds it.
    std::unique_ptr<RateMeter> rateMeter;
    // Only listeners that started, in start order.
    std::vector<std::unique_ptr<PacketListener>> listeners;
};
