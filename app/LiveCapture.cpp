#include "LiveCapture.h"

#include <cstring>

#include <QApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include "ErrorBox.h"

namespace {
Q_LOGGING_CATEGORY(captureLog, "ratewick.capture")
// How long the capture process may take to say whether it captures. It was started at the
// beginning of main(), so it has long answered by the time the window asks.
constexpr int kStatusWaitMs = 10000;
} // namespace

LiveCapture::LiveCapture(RateCallback onRate, PacketCallback onPacket, CaptureProcess started)
    : rateCallback(onRate), packetCallback(onPacket), process(std::move(started)) {}

LiveCapture::~LiveCapture() {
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

void LiveCapture::StartRateMeter(ProfileStore& store) {
    profiles = &store;
    rateMeter = std::make_unique<RateMeter>(rateCallback);
    rateMeter->selectedProfile = 0;
    rateMeter->profiles = &store;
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
    return host != nullptr || StartListeners(address + " ");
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
    host = std::make_unique<HostCapture>(process.RecordDescriptor(), std::move(monitor),
                                         std::move(start), *rateMeter, *profiles);
    host->SetEndedCallback(&LiveCapture::OnCaptureEnded, this);
    host->SetLossCallback(&LiveCapture::OnCaptureLoss);
    host->Start();
    return true;
}

void LiveCapture::OnCaptureEnded(void* /*context*/) {
    qCWarning(captureLog, "the capture process ended");
    QMetaObject::invokeMethod(
        qApp,
        [] {
            ErrorBox::Show(QApplication::activeWindow(),
                           QStringLiteral("The packet capture has stopped: traffic is no longer "
                                          "counted"));
        },
        Qt::QueuedConnection);
}

void LiveCapture::OnCaptureLoss(void* /*context*/) {
    qCWarning(captureLog, "the kernel dropped captured frames");
    QMetaObject::invokeMethod(
        qApp,
        [] {
            ErrorBox::Show(QApplication::activeWindow(),
                           QStringLiteral("Packets arrived faster than they could be counted: "
                                          "the counts of this run are too low"));
        },
        Qt::QueuedConnection);
}

void LiveCapture::FinishCapture() {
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
    if (host) {
        host->Stop();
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
