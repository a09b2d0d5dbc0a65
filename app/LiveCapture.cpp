#include "LiveCapture.h"

LiveCapture::LiveCapture(RateCallback onRate, PacketCallback onPacket)
    : rateCallback(onRate), packetCallback(onPacket) {}

LiveCapture::~LiveCapture() {
    StopListeners();
    JoinRateMeter();
    listeners.clear();
}

std::string LiveCapture::LocalAddresses() {
    return socket.LocalAddresses();
}

void LiveCapture::StartRateMeter(ProfileStore& profiles) {
    rateMeter = std::make_unique<RateMeter>(rateCallback);
    rateMeter->selectedProfile = 0;
    rateMeter->profiles = &profiles;
    rateMeter->interval = 1000;
    rateMeter->StartThread();
}

void LiveCapture::SetSelectedProfile(std::int32_t index) {
    if (rateMeter) {
        rateMeter->selectedProfile = index;
    }
}

std::int32_t LiveCapture::SelectedProfile() const {
    return rateMeter ? rateMeter->selectedProfile.load() : 0;
}

bool LiveCapture::StartListener(const std::string& address) {
    auto listener = std::make_unique<PacketListener>(packetCallback);
    if (!listener->Start(address, 0)) {
        return false;
    }
    listeners.push_back(std::move(listener));
    return true;
}

void LiveCapture::StopListeners() {
    for (const auto& listener : listeners) {
        listener->Stop();
    }
}

void LiveCapture::JoinRateMeter() {
    if (rateMeter) {
        rateMeter->Join();
    }
}

void LiveCapture::ReleaseSocketLibrary() {
    // Linux has no socket library to release.
}

void LiveCapture::Account(const std::uint8_t* packet, std::int32_t length) {
    if (rateMeter) {
        rateMeter->Account(packet, length);
    }
}
