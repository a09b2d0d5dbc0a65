#include "PacketListener.h"

#include <array>

#include "CaptureNetSocket.h"
#include "CaptureRegistry.h"

PacketListener::PacketListener(PacketCallback callback) : packetCallback(callback) {}

PacketListener::~PacketListener() {
    Stop();
    Join();
}

bool PacketListener::Start(const std::string& address, std::int32_t portNumber) {
    Stop();

    // The socket was opened at start-up while the process could still do so; when it was
    // not, Take tries now and the adopted socket reports why it failed.
    int openError = 0;
    auto capture = CaptureRegistry::Instance().Take(address, openError);
    socket = std::make_unique<CaptureNetSocket>(std::move(capture), openError);

    if (!socket->Bind(address, static_cast<std::uint16_t>(portNumber)) ||
        !socket->IoControl(SIO_RCVALL, RCVALL_ON)) {
        lastError = socket->errorText;
        return false;
    }
    lastError.clear();
    StartThread();
    return true;
}

void PacketListener::Stop() {
    if (socket == nullptr) {
        return;
    }
    running = false;
    socket->Close();
    Join();
    socket.reset();
}

void PacketListener::Run() {
    // Reused for every receive; datagrams longer than the buffer still report their full
    // length, with their headers in the buffer.
    std::array<std::uint8_t, kBufferSize> buffer{};
    while (running) {
        NetSocket* receiver = socket.get();
        if (receiver == nullptr) {
            break;
        }
        const std::int32_t length = receiver->Receive(buffer.data(), kBufferSize);
        if (packetCallback != nullptr) {
            packetCallback(buffer.data(), length);
        }
    }
}
